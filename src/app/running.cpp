#include "app/running.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>

#include "app/files.h"
#include "app/platform.h"
#include "base/fd.h"
#include "base/text.h"

namespace quillery::app {

namespace {

constexpr std::chrono::seconds kPsDeadline{5};

// Each time another copy removed or replaced the file while this one waited
// for the lock, the lock is taken again on what is there now; a bound keeps a
// file that never stays put from holding a copy for ever.
constexpr int kLockAttempts = 100;

// The pid file open and locked, once the lock is on the file that bears the
// name (a lock on a file another copy has just removed or replaced would
// exclude nobody). Without `create`, a missing file gives an empty Fd.
Expected<Fd> lockPidFile(const std::string& path, bool create) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    Expected<Fd> file = openOwnFile(path, create ? O_RDWR | O_CREAT : O_RDWR);
    if (!file) {
      struct stat status {};
      if (!create && ::lstat(path.c_str(), &status) != 0 && errno == ENOENT) return Fd();
      return fail(file.error());
    }
    while (::flock(file->get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail("could not lock " + path + ": " + osError(errno).text);
    }
    struct stat opened {};
    struct stat named {};
    if (::fstat(file->get(), &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
      return file;
    }
  }
  return fail(path + " kept changing while it was locked");
}

}  // namespace

Expected<std::string> claimPidFile(const std::string& path) {
  Expected<Fd> file = lockPidFile(path, true);
  if (!file) return fail(file.error());
  std::string before = readSmallFrom(file->get(), kMaxPidFile).value_or("");
  if (Expected<void> written = writePrivateFile(path, std::to_string(::getpid())); !written) {
    // Only the empty file made for the lock goes; one that names another
    // copy still names it.
    if (before.empty()) ::unlink(path.c_str());
    return fail(written.error());
  }
  return before;
}

void releasePidFile(const std::string& path, std::string_view restore) {
  Expected<Fd> file = lockPidFile(path, false);
  if (!file || file->get() < 0) return;
  const std::optional<std::string> text = readSmallFrom(file->get(), kMaxPidFile);
  if (!text || pidOf(*text) != ::getpid()) return;
  if (pidOf(restore) && writePrivateFile(path, restore)) return;
  ::unlink(path.c_str());
}

std::optional<pid_t> pidOf(std::string_view text) {
  text = trimAsciiSpace(text);
  long long number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (number < 1 || number > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(number);
}

pid_t runningPid(const App& app) {
  const std::optional<std::string> text = readSmallFile(pidFile(app), kMaxPidFile);
  if (!text) return 0;
  const std::optional<pid_t> pid = pidOf(*text);
  if (!pid || *pid == ::getpid()) return 0;
  const auto ran = app.tools->run("/bin/ps", {"-o", "comm=", "-p", std::to_string(*pid)}, kPsDeadline);
  return isThisProgram(ran ? ran->out : std::string()) ? *pid : 0;
}

void signalRunning(const App& app, int signal) {
  if (const pid_t pid = runningPid(app); pid != 0) ::kill(pid, signal);
}

void stopRunning(const App& app) {
  const pid_t pid = runningPid(app);
  if (pid == 0) return;
  ::kill(pid, SIGTERM);
  for (int check = 0; check < kStopChecks; ++check) {
    if (::kill(pid, 0) != 0) return;
    app.clock->sleepFor(kStopCheckPause);
  }
}

}  // namespace quillery::app
