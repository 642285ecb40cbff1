// Constant tables shared by the font catalogue, built once and only read.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <re2/re2.h>

namespace quillery::fonts {

struct Patterns {
  RE2 tag{"^[A-Za-z0-9 ]{4}$"};                       // a valid feature tag
  RE2 type1{"^%!(PS-AdobeFont|FontType1)"};           // a Type 1 font in text form
  RE2 italic{"(?i)italic|oblique"};                   // an italic style name
  RE2 liveType{"(?i)[\\\\/]Adobe[\\\\/]CoreSync[\\\\/]plugins[\\\\/]livetype[\\\\/]"};  // Adobe Fonts
  RE2 assets{"^/System/Library/Assets(V2)?/"};        // a macOS font downloaded on demand
  RE2 app{"/([^/]+)\\.app/"};                         // a font inside an application bundle
};

// The compiled patterns; compiled on first use, which start-up triggers.
const Patterns& patterns();

// True when `text` matches the whole-text or partial pattern `re`.
inline bool matches(std::string_view text, const RE2& re) { return RE2::PartialMatch(text, re); }

// sfnt versions of a readable TrueType or OpenType face.
inline constexpr std::uint32_t kTrueTypeVersion = 0x00010000;
inline constexpr std::uint32_t kAppleTrueType = 0x74727565;  // "true"
inline constexpr std::uint32_t kOpenTypeCFF = 0x4F54544F;    // "OTTO"
inline bool isSfntVersion(std::uint32_t v) {
  return v == kTrueTypeVersion || v == kAppleTrueType || v == kOpenTypeCFF;
}

// Rank of a face's origin: own before optional before system before the rest.
int rankOf(std::string_view origin);

// Tables a face must have for its record, and the tables of the record.
inline constexpr std::array<std::string_view, 6> kRecordNeeds{"OS/2", "cmap", "head", "hhea", "maxp", "name"};
inline constexpr std::array<std::string_view, 8> kRecordTables{"OS/2", "cmap", "fvar", "head",
                                                               "hhea", "maxp", "name", "post"};

}  // namespace quillery::fonts
