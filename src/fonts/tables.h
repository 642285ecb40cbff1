// Constant tables of the per-face reads, built once and only read. The
// patterns and tables of the other readers live in the files that use them.
#pragma once

#include <array>
#include <string_view>

#include <re2/re2.h>

namespace quillery::fonts {

struct Patterns {
  RE2 tag{"^[A-Za-z0-9 ]{4}$"};  // a valid feature tag
};

// The compiled patterns; compiled on first use, which start-up triggers.
const Patterns& patterns();

// True when `text` matches the whole-text or partial pattern `re`.
inline bool matches(std::string_view text, const RE2& re) { return RE2::PartialMatch(text, re); }

// Tables a face must have for its record, and the tables of the record.
inline constexpr std::array<std::string_view, 6> kRecordNeeds{"OS/2", "cmap", "head", "hhea", "maxp", "name"};
inline constexpr std::array<std::string_view, 8> kRecordTables{"OS/2", "cmap", "fvar", "head",
                                                               "hhea", "maxp", "name", "post"};

}  // namespace quillery::fonts
