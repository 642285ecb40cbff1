// Reading one font file into the faces it holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fonts/container.h"
#include "fonts/names.h"
#include "fonts/records.h"

namespace quillery::fonts {

// What ReadFont makes of one path.
struct FontRead {
  std::vector<Face> faces;  // each with a Family, FullName or PostscriptName
  std::string reason;       // "woff", "bitmap", "type1" or "unreadable"
  bool recognised = false;  // false: not a font (or not openable, or under 12 bytes)
  // Not opened for want of descriptors or memory: nothing is known of the
  // file, which may well be a font (neither recognised nor skipped).
  bool unread = false;
  std::int64_t nameWork = 0;    // what reading the names cost (see NameBudget), never above:
  std::int64_t nameBudget = 0;  // the file's name budget
};

// The faces of the font file at `path`, or the reason it was skipped. Opens
// the file once and closes it on every way out.
FontRead ReadFont(const std::string& path);

// Describes the face whose table directory is at `dir`, with a name budget
// of its own (ReadFont shares one among the faces of a file).
Expected<Face> faceOf(const FontFile& file, const std::string& path, std::int64_t dir, std::int64_t base,
                      std::int64_t end, std::int64_t index, std::string_view kind);

// Who made a face, from its name records and its OS/2 vendor code; the
// records decoded are charged to `budget`.
Maker makerInfo(const std::vector<NameRecord>& records, std::string code, NameBudget& budget);

}  // namespace quillery::fonts
