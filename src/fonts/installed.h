// The list of installed font files: from the system's font manager where it
// answers (Core Text on a Mac, fontconfig on Linux), else from the font folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/process.h"
#include "fonts/records.h"

namespace quillery::fonts {

struct InstalledList {
  std::string how;                 // "coretext", "fontconfig" or "folders"
  std::vector<std::string> paths;  // in order, each once
  std::optional<std::unordered_set<std::string>> listed;  // PostScript names the system offers
  std::int64_t unread = 0;  // folders the walk could not list for want of descriptors or memory
};

// The installed list, asking the font manager through `tools` first: Core
// Text through osascript on "macos" and "windows" (where osascript is missing
// and the walk answers), fontconfig's fc-list on every other system.
InstalledList Installed(const Env& env, const ToolRunner& tools);
InstalledList Installed(const Env& env);  // with the system's tools

// The font listing script's output as an installed list, or nothing when
// the output is not accepted.
std::optional<InstalledList> ParseCocoa(std::string_view output);

// fc-list's output, one file path per line, as an installed list with no
// listed set; nothing when it names no file.
std::optional<InstalledList> ParseFontconfig(std::string_view output);

}  // namespace quillery::fonts
