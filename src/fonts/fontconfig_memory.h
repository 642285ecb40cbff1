// The program's memory of fontconfig's last list: the list with the stamps
// of what it was made from, and the environment that chose fontconfig's
// configuration. Kept in a file between runs, it saves loading fontconfig
// while nothing it reads has changed, as fontconfig's own caches save it
// reading the fonts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fonts/fontconfig.h"
#include "fonts/fontconfig_stamps.h"

namespace quillery::fonts {

struct KeptList {
  Paths files;  // sorted bytewise, each once
  std::vector<Stamp> stamps;
};

// What a kept list is good for: this program's memory format, fontconfig's
// version and the variables fontconfig and its configuration read to find
// their files (FONTCONFIG_FILE, HOME, the XDG folders and so on), as this
// process has them.
std::string keptListKey();

// A kept list as bytes: the key, the stamps, the files and an end, each a
// frame of the lister's wire. decodeKept takes only a whole list made with
// `key`, with at least one stamp and its files in order; nothing otherwise.
std::string encodeKept(const KeptList& kept, std::string_view key);
std::optional<KeptList> decodeKept(std::string_view bytes, std::string_view key);

}  // namespace quillery::fonts
