#include "app/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "app/desktop.h"
#include "app/files.h"
#include "base/fd.h"

namespace quillery::app {

namespace {

// At most this many names stand in a summary line; the rest are counted.
constexpr std::size_t kNamesShown = 6;

// The destination of the lines; shared by every copy of the logger and
// closed with the last one.
class Destination {
 public:
  Destination() = default;
  // The file at `path`, open for appending and `size` bytes long.
  Destination(std::string path, Fd file, std::uintmax_t size)
      : path_(std::move(path)), file_(std::move(file)), size_(size) {}
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  // Standard error (or its stand-in) beside the file, or instead of it.
  void alsoTo(int err) { err_ = err; }

  void write(std::string_view message) {
    std::lock_guard lock(mutex_);
    if (message == last_) {
      ++repeats_;
      return;
    }
    if (repeats_ > 0) writeLine(repeatNote(repeats_));
    repeats_ = 0;
    last_ = message;
    writeLine(message);
  }

  ~Destination() {
    if (repeats_ > 0) writeLine(repeatNote(repeats_));
  }

 private:
  static std::string repeatNote(std::size_t repeats) {
    return "The line above came " + std::to_string(repeats) + (repeats == 1 ? " more time." : " more times.");
  }

  void writeLine(std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    const std::string line = logLine(local, message);
    if (file_.get() >= 0) {
      if (size_ + line.size() > kLogTurnOverSize) rotate();
      // A line the file did not take does not reach standard error either.
      if (!writeAll(file_.get(), line)) return;
      size_ += line.size();
    }
    if (err_ >= 0) writeAll(err_, line);
  }

  // The file moves to the one older copy kept (replacing the last one) and
  // a new file takes its place. Where no new file can be made, the old one
  // is emptied instead, so that the bound holds whatever happens.
  void rotate() {
    ::rename(path_.c_str(), olderLogPath(path_).c_str());
    if (Expected<Fd> fresh = openOwnFile(path_, O_WRONLY | O_APPEND | O_CREAT | O_EXCL)) {
      file_ = std::move(*fresh);
    } else {
      (void)::ftruncate(file_.get(), 0);
    }
    size_ = 0;
  }

  std::mutex mutex_;  // whole lines, whatever thread writes
  std::string path_;
  Fd file_;
  std::uintmax_t size_ = 0;  // of the file, as this logger wrote it
  int err_ = -1;             // -1 when the file alone is written
  std::string last_;         // the last message written
  std::size_t repeats_ = 0;  // how often it came again since
};

}  // namespace

std::string logPath(const fonts::Env& env) { return desktopFor(env).logFile(env); }

Logger openLog(const fonts::Env& env, bool serve) {
  // A folder of the program's own is kept private; a shared one keeps its mode.
  if (const std::string own = desktopFor(env).ownLogFolder(env); !own.empty()) makeOwnFolder(own);
  return openLogAt(logPath(env), serve, STDERR_FILENO);
}

Logger openLogAt(const std::string& path, bool serve, int errFd) {
  makeFolders(std::filesystem::path(path).parent_path().string());
  std::shared_ptr<Destination> destination;
  std::optional<std::string> problem;
  // Opened without following a link: a link planted in the log's place
  // would have the lines (and the emptying below) land in its target.
  if (Expected<Fd> file = openOwnFile(path, O_WRONLY | O_APPEND | O_CREAT)) {
    struct stat status {};
    std::uintmax_t size = ::fstat(file->get(), &status) == 0 ? static_cast<std::uintmax_t>(status.st_size) : 0;
    if (size > kMaxLogSize && ::ftruncate(file->get(), 0) == 0) size = 0;
    destination = std::make_shared<Destination>(path, std::move(*file), size);
    if (!serve) destination->alsoTo(errFd);
  } else {
    destination = std::make_shared<Destination>();
    destination->alsoTo(errFd);
    problem = file.error().text;
  }
  Logger log{[destination](std::string_view message) { destination->write(message); }};
  if (problem) log.print("The log file is not written (" + *problem + "): the lines go to standard error.");
  return log;
}

Logger stderrLog() {
  auto destination = std::make_shared<Destination>();
  destination->alsoTo(STDERR_FILENO);
  return Logger{[destination](std::string_view message) { destination->write(message); }};
}

std::string logLine(const std::tm& local, std::string_view message) {
  char prefix[64];
  const int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                              local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(prefix, n > 0 ? static_cast<std::size_t>(n) : 0);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

std::string plural(std::size_t n) { return n == 1 ? "1 font" : std::to_string(n) + " fonts"; }

std::string faceName(const fonts::Face& face) {
  if (!face.Family.empty() && !face.Style.empty()) return face.Family + " " + face.Style;
  if (!face.FullName.empty()) return face.FullName;
  if (!face.PostscriptName.empty()) return face.PostscriptName;
  return std::filesystem::path(face.Path).filename().string();
}

void Batch::add(std::string_view kind, std::string name) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  auto list = names_.find(kind);
  if (list == names_.end()) list = names_.emplace(std::string(kind), std::vector<std::string>{}).first;
  list->second.push_back(std::move(name));
  if (timer_) return;
  timer_ = true;
  timers_.after(kDelay, [batch = weak_from_this()] {
    if (const std::shared_ptr<Batch> alive = batch.lock()) alive->flush();
  });
}

void Batch::flush() {
  std::lock_guard lock(mu_);
  timer_ = false;
  writeLines();
}

void Batch::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  writeLines();
}

void Batch::writeLines() {
  for (const std::string_view kind : {"record", "file"}) {
    auto found = names_.find(kind);
    if (found == names_.end()) continue;
    std::vector<std::string> list = std::move(found->second);
    names_.erase(found);
    const std::size_t n = list.size();
    if (n == 0) continue;
    std::string subject = kind == "record" ? "the description of " : n == 1 ? "the font file of " : "the font files of ";
    subject += plural(n);
    std::string names;
    for (std::size_t i = 0; i < n && i < kNamesShown; ++i) {
      if (i > 0) names += ", ";
      names += list[i];
    }
    const std::string tail = n > kNamesShown ? " and " + std::to_string(n - kNamesShown) + " more" : "";
    log_.print("Handed " + subject + " to the page: " + names + tail);
  }
}

std::shared_ptr<Batch> newBatch(Logger log, Timers& timers) {
  return std::shared_ptr<Batch>(new Batch(std::move(log), timers));
}

}  // namespace quillery::app
