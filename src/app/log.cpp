#include "app/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "app/files.h"
#include "app/places.h"
#include "base/fd.h"

namespace quillery::app {

namespace {

// At most this many names stand in a summary line; the rest are counted.
constexpr std::size_t kNamesShown = 6;

// The destination of the lines; shared by every copy of the logger and
// closed with the last one.
struct Destination {
  std::mutex mutex;  // whole lines, whatever thread writes
  int file = -1;
  int err = -1;  // -1 when the file alone is written

  ~Destination() {
    if (file >= 0) ::close(file);
  }

  void write(std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    const std::string line = logLine(local, message);
    std::lock_guard lock(mutex);
    // A line the file did not take does not reach standard error either.
    if (file >= 0 && !writeAll(file, line)) return;
    if (err >= 0) writeAll(err, line);
  }
};

}  // namespace

std::string logPath(const fonts::Env& env) {
  if (linuxDesktop(env)) {
    return (std::filesystem::path(xdgBase(env, "XDG_STATE_HOME", ".local/state")) / kLinuxFolder /
            (std::string(kLinuxFolder) + ".log"))
        .string();
  }
  const std::filesystem::path file = "Library/Logs/Quillery/Quillery Helper.log";
  if (env.Home.empty()) return file.string();
  return (std::filesystem::path(env.Home) / file).lexically_normal().string();
}

Logger openLog(const fonts::Env& env, bool serve) { return openLogAt(logPath(env), serve, STDERR_FILENO); }

Logger openLogAt(const std::string& path, bool serve, int errFd) {
  makeFolders(std::filesystem::path(path).parent_path().string());
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && static_cast<std::uintmax_t>(status.st_size) > kMaxLogSize) {
    ::truncate(path.c_str(), 0);
  }
  auto destination = std::make_shared<Destination>();
  destination->file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (destination->file < 0 || !serve) destination->err = errFd;
  return Logger{[destination](std::string_view message) { destination->write(message); }};
}

Logger stderrLog() {
  auto destination = std::make_shared<Destination>();
  destination->err = STDERR_FILENO;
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
