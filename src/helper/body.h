// The catalogue body: what the pages receive from GET /v1/fonts and what
// --list prints, built once per scan together with the map from face
// identifier to face that the per-face routes look faces up in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "fonts/records.h"

namespace quillery::helper {

// The face's identifier: the first 16 lower-case hex digits of the SHA-256 of
// its path, "#" and its index (nothing after "#" for a single-face file). It
// depends on the path string alone, so it survives rescans while the file
// stays where it is.
std::string FaceID(const fonts::Face& face);

// Empty text as nothing: the optional strings of the body are null when empty.
std::optional<std::string> nullable(const std::string& text);

// The members below stand in the order they are written in.
struct faceJSON {
  std::string ID;
  std::string Family;  // the face's own family name, else its family's name
  std::string Style;
  std::string FullName;
  std::string PostscriptName;
  std::int64_t Weight = 400;
  bool Italic = false;
  bool Variable = false;
  std::optional<std::int64_t> Index;  // null for a single-face file
  std::string Format;                 // the container kind
  std::optional<std::string> Origin;
  std::optional<std::string> Source;
};

struct familyJSON {
  std::string Name;
  std::optional<std::string> Origin;
  std::vector<std::string> Sources;
  fonts::Maker Maker;
  std::vector<faceJSON> Faces;
};

struct hiddenJSON {
  std::int64_t Families = 0;
  std::int64_t Fonts = 0;
};

struct Body {
  std::string OS;
  std::string ReadFrom;  // the scan's How
  std::vector<familyJSON> Families;
  std::int64_t Skipped = 0;  // only the count of skipped files is sent
  hiddenJSON Hidden;
};

// Identifier to the scan's own face record (shared, never copied).
using FaceMap = std::unordered_map<std::string, fonts::FaceRef>;

struct Listing {
  helper::Body body;
  FaceMap faces;
};

// The body of `result` and the map of every face standing in it; a later face
// with the same identifier replaces an earlier one. Reads `result` only.
Listing ListOf(const fonts::Result& result);

// The body's members, in order, into an object the caller has opened (the API
// puts its own members in front of them).
void writeBodyMembers(JsonWriter& out, const Body& body);

// The body as one JSON object: compact for the API, indented for --list.
std::string writeBody(const Body& body, JsonWriter::Style style);

}  // namespace quillery::helper
