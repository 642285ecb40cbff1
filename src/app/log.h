// The activity log: dated lines in a file under the user's log folder, with
// standard error beside it or instead of it, and the batch that sums up bursts
// of single-font reads in one line per kind.
#pragma once

#include <cstddef>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/places.h"
#include "base/timers.h"
#include "fonts/records.h"

namespace quillery::app {

// A log file larger than this is emptied at start.
inline constexpr std::size_t kMaxLogSize = std::size_t{1} << 20;

// While the program runs, a line that would take the file past this size
// first moves the file to olderLogPath (replacing the copy there) and starts
// a new one, so that the file and its one older copy hold at most 4 MiB
// however long the program runs and whatever the pages ask. Twice the start
// limit: a file kept at start still gets 1 MiB of new lines before it turns
// over. Floods cost one line, not a line per request: a message that comes
// again right after itself is counted, not written, and the count stands in
// one line before the next other message ("The line above came 5 more
// times."), or when the log closes.
inline constexpr std::size_t kLogTurnOverSize = 2 * kMaxLogSize;

// The log file of env's desktop (see desktop.h): on a Linux desktop
// $XDG_STATE_HOME/quillery-helper/quillery-helper.log (by default under
// ~/.local/state), elsewhere home/Library/Logs/Quillery/Quillery Helper.log;
// a relative path when there is no home folder. Its one older copy is at
// olderLogPath (places.h).
std::string logPath(const fonts::Env& env);

// The program's logger. The log file's folders are made with mode 0700 and
// the file (mode 0600) is emptied first when larger than kMaxLogSize. Lines go
// to the file alone when `serve`, else to the file and then standard error;
// to standard error alone when the file cannot be opened, or when what is at
// the path is not a plain file of its own (a link is never followed: the file
// it names is left alone), which the first line there says. Nothing here fails.
Logger openLog(const fonts::Env& env, bool serve);
// The same for an explicit path, with `errFd` in place of standard error.
Logger openLogAt(const std::string& path, bool serve, int errFd);

// Dated lines on standard error alone: the uninstall's report, and the
// opened app while its background copy runs.
Logger stderrLog();

// One log line: "YYYY/MM/DD HH:MM:SS message", ending in one line break.
std::string logLine(const std::tm& local, std::string_view message);

// "1 font", "2 fonts".
std::string plural(std::size_t n);

// The name a face stands under in the log: family and style, else the full
// name, else the PostScript name, else the file name.
std::string faceName(const fonts::Face& face);

// Collects reads of single faces and writes them as one line per kind
// ("record" first, then "file") 1.5 s after the first read of a batch. Safe
// to call from many threads; `timers` must outlive the last add. A flush
// that falls due after the batch is gone does nothing.
class Batch : public std::enable_shared_from_this<Batch> {
 public:
  static constexpr std::chrono::milliseconds kDelay{1500};

  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Records one read of `kind` ("record" or "file"); the first read of a
  // batch fixes when the batch is written.
  void add(std::string_view kind, std::string name);
  // Writes the summary lines and empties the batch; run by the timer.
  void flush();
  // Writes what is collected now, as the timer would, and takes no further
  // reads: the program's last lines come after it. The reads happened, so
  // they are logged rather than dropped; reads after this are not logged.
  void close();

 private:
  friend std::shared_ptr<Batch> newBatch(Logger log, Timers& timers);
  Batch(Logger log, Timers& timers) : log_(std::move(log)), timers_(timers) {}

  std::mutex mu_;
  Logger log_;
  Timers& timers_;
  // Writes the lines of what is collected and empties it; mu_ is held.
  void writeLines();

  std::map<std::string, std::vector<std::string>, std::less<>> names_;
  bool timer_ = false;   // a flush is pending
  bool closed_ = false;  // close() ran
};

std::shared_ptr<Batch> newBatch(Logger log, Timers& timers);

}  // namespace quillery::app
