// The catalogue body: what the pages receive from GET /v1/fonts and what
// --list prints, built once per scan together with the map from face
// identifier to face that the per-face routes look faces up in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
// Makes ready what the first FaceID would (OpenSSL reads its configuration
// and fetches the digest), for a caller with time to spare before it.
void PrepareFaceIDs();

// Empty text as nothing: the optional strings of the body are null when empty.
std::optional<std::string> nullable(const std::string& text);

// A face as the body shows it: its identifier and the scan's own record,
// whose texts are written from where they stand rather than copied.
struct faceJSON {
  std::string ID;
  fonts::FaceRef Face;
};

// The members below stand in the order they are written in.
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

// True when ListOf gives the same for both: the same texts and counts, and
// in every family the same face records (the very ones: a record read again
// from a file, even one like the last, counts as another).
bool sameListing(const fonts::Result& a, const fonts::Result& b);

// The body's members, in order, into an object the caller has opened (the API
// puts its own members in front of them).
void writeBodyMembers(JsonWriter& out, const Body& body);

// The body as one JSON object: compact for the API, indented for --list.
std::string writeBody(const Body& body, JsonWriter::Style style);

// The same text handed to `sink` in pieces of some tens of kilobytes as it
// is written, so that it is never held whole; stops at the first piece that
// `sink` refuses (false), and then gives false.
bool writeBody(const Body& body, JsonWriter::Style style, const std::function<bool(std::string_view)>& sink);

}  // namespace quillery::helper
