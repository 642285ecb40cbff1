// The list of installed font files: from the system's font manager where it
// answers (Core Text on a Mac, fontconfig on Linux), else from the font folders.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/process.h"
#include "base/stop.h"
#include "fonts/fontconfig.h"
#include "fonts/records.h"

namespace quillery::fonts {

struct InstalledList {
  std::string how;                 // "coretext", "fontconfig" or "folders"
  std::vector<std::string> paths;  // in order, each once
  std::optional<std::unordered_set<std::string>> listed;  // PostScript names the system offers
  std::int64_t unread = 0;  // folders the walk could not list for want of descriptors or memory
  // Why fontconfig's list was not taken, when it was asked and the folders
  // were walked for want of its list; empty otherwise (no fontconfig to ask,
  // and on the Mac, whose fallback is silent).
  std::string fontconfigFailed;
};

// Told of paths as the font manager's list comes in, before it is whole and
// sorted: a batch at a time, on the calling thread. Not every path told of
// need be in the final list (whose manager failed half-way, say), nor the
// other way round.
using EarlyPaths = std::function<void(std::span<const std::string> paths)>;

// The installed list, asking the font manager first: Core Text through
// osascript (run by `tools`) on "macos" and "windows" (where osascript is
// missing and the walk answers), fontconfig through `fontconfig` on every
// other system (its paths sorted bytewise, each once). While fontconfig
// loads, the folders it is configured with are walked and their files told
// to `early`. A stop asked for on `stop` while fontconfig lists ends the call
// at once with an empty list that counts one unread folder: no catalogue.
InstalledList Installed(const Env& env, const ToolRunner& tools, FontconfigSource* fontconfig,
                        const EarlyPaths& early = {}, const StopToken& stop = {});

// Asks the font manager for its list now where that is fontconfig, so that
// the list is being made (and a lister started for it holds its
// descriptors) while the caller gets ready; the next Installed takes it.
void BeginInstalled(const Env& env, FontconfigSource* fontconfig);

// The font listing script's output as an installed list, or nothing when
// the output is not accepted.
std::optional<InstalledList> ParseCocoa(std::string_view output);

}  // namespace quillery::fonts
