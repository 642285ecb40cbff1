// fontconfig's list of font files, asked of a process of our own that links
// libfontconfig and is kept running between scans: one that stalls (a named
// pipe in a font folder, a stalled mount) is killed at a deadline. The last
// list is kept with the stamps of what it was made from (in memory, and
// where the program keeps it between runs) and given again, without asking,
// while nothing fontconfig reads has changed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/stop.h"

namespace quillery::fonts {

using Paths = std::shared_ptr<const std::vector<std::string>>;

struct FontconfigList {
  Paths files;         // sorted bytewise, each once; null when failed
  std::string failed;  // why there is no list, as a clause
};

// Told the folders fontconfig is configured with as soon as it has read its
// configuration, before it has made its list (on the thread that asks); not
// told when the list has come with them, when they are of no more use.
using ConfiguredFolders = std::function<void(const std::vector<std::string>& folders)>;

// Where the list comes from: the lister process in the program, a fake in tests.
class FontconfigSource {
 public:
  virtual ~FontconfigSource() = default;
  // Asks for the list now, so that it is being made while the caller does
  // other work; the next list() gives it. True when it is at hand already
  // (kept, and nothing it was made from has changed): list() will not wait.
  virtual bool begin() { return false; }
  // No list will be asked for again: what makes them may end now, while the
  // caller goes on, rather than when it is dropped.
  virtual void done() {}
  // fontconfig's list now. A stop asked for on `stop` ends the call within a
  // twentieth of a second with a failure.
  virtual FontconfigList list(const ConfiguredFolders& folders, const StopToken& stop) = 0;
};

// Where the last list is kept between runs: its bytes as last kept (absent
// when there are none), and a place for the next. Empty: kept in memory alone.
struct ListMemory {
  std::function<std::optional<std::string>()> read;
  std::function<void(std::string_view bytes)> write;
};

// How long a list may take before its process is killed.
inline constexpr std::chrono::seconds kFontconfigDeadline{10};

// The lister run as `program args`, started at the first list and again
// after any failure. With `copy`, a lister started while this process runs
// one thread is RunFontconfigLister in a copy of this process instead, which
// saves loading the program again (for a list made once, at the start).
// `memory` keeps the last list between runs.
std::unique_ptr<FontconfigSource> fontconfigLister(std::string program, std::vector<std::string> args,
                                                   std::chrono::milliseconds deadline = kFontconfigDeadline,
                                                   bool copy = false, ListMemory memory = {});

// The argument that makes the program the lister, and its loop: one request
// a byte on `in`, each answered on `out` (see fontconfig_wire.h), until `in`
// ends. Its exit status.
inline constexpr std::string_view kListerArgument = "--fontconfig-lister";
int RunFontconfigLister(int in, int out);

// The version of the libfontconfig linked, as a number; empty without one.
std::string FontconfigVersion();

}  // namespace quillery::fonts
