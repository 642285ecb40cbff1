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
#include "fonts/records.h"

namespace quillery::fonts {

struct InstalledList {
  std::string how;                 // "coretext", "fontconfig" or "folders"
  std::vector<std::string> paths;  // in order, each once
  std::optional<std::unordered_set<std::string>> listed;  // PostScript names the system offers
  std::int64_t unread = 0;  // folders the walk could not list for want of descriptors or memory
  // Why fontconfig's list was not taken, when fc-list ran and the folders
  // were walked for want of its list; empty otherwise (no fc-list to run,
  // and on the Mac, whose fallback is silent).
  std::string fontconfigFailed;
};

// Told of paths as the font manager's list comes in, before it is whole and
// sorted: a batch at a time, on the calling thread. Not every path told of
// need be in the final list (whose manager failed half-way, say), nor the
// other way round.
using EarlyPaths = std::function<void(std::span<const std::string> paths)>;

// The installed list, asking the font manager through `tools` first: Core
// Text through osascript on "macos" and "windows" (where osascript is missing
// and the walk answers), fontconfig's fc-list on every other system (whose
// paths are sorted bytewise, each once, and told to `early` as they come).
// A stop asked for on `stop` while fontconfig lists ends the call at once
// with an empty list that counts one unread folder: no catalogue.
InstalledList Installed(const Env& env, const ToolRunner& tools, const EarlyPaths& early = {},
                        const StopToken& stop = {});
InstalledList Installed(const Env& env);  // with the system's tools

// The font listing script's output as an installed list, or nothing when
// the output is not accepted.
std::optional<InstalledList> ParseCocoa(std::string_view output);

// fc-list's output in the format kFontconfigFormat as an installed list
// with no listed set, its paths sorted bytewise and each once; nothing when
// it names no file.
std::optional<InstalledList> ParseFontconfig(std::string_view output);

// Each file name in single quotes, a quote within it written '\'', a line
// break after it: any bytes a name may hold, line breaks too, come back whole.
inline constexpr std::string_view kFontconfigFormat = "%{file|shescape}\\n";

// Reads that output a piece at a time, as it comes from the tool.
class FontconfigReader {
 public:
  // Appends to `paths` each absolute path completed in `piece`. A line that
  // is not one quoted name is passed over.
  void read(std::string_view piece, std::vector<std::string>& paths);

 private:
  enum class State { kOutside, kQuoted, kBackslash };
  State state_ = State::kOutside;
  std::string name_;
  bool quoted_ = false;  // the line has had a quoted part
  bool bad_ = false;     // the line has had something else
};

}  // namespace quillery::fonts
