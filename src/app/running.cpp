#include "app/running.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <limits>

#include "app/files.h"
#include "app/platform.h"
#include "base/text.h"

namespace quillery::app {

namespace {

constexpr std::chrono::seconds kPsDeadline{5};

}  // namespace

std::string pidFile(const App& app) { return (std::filesystem::path(app.data) / "helper.pid").string(); }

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
