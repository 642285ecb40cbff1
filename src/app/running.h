// The running copy of this program, as other copies reach it: through the
// pid file in the data folder and signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "app/app.h"

namespace quillery::app {

// How long to wait for a stopped copy to end: at most kStopChecks checks of
// whether it still exists, kStopCheckPause apart. It is never forced.
inline constexpr int kStopChecks = 30;
inline constexpr std::chrono::milliseconds kStopCheckPause{100};

// data/helper.pid
std::string pidFile(const App& app);
// The most a pid file is read of: a process number with some blanks.
inline constexpr std::size_t kMaxPidFile = 64;

// The number a pid file holds: decimal with white space around it allowed,
// at least 1. Nothing for anything else.
std::optional<pid_t> pidOf(std::string_view text);

// The process the pid file names, when it is not this process and ps names
// it as a copy of this program (so a stale file naming an unrelated process
// gives 0); 0 otherwise.
pid_t runningPid(const App& app);

// Sends `signal` to the running copy, if there is one; failures are ignored.
void signalRunning(const App& app, int signal);

// Sends SIGTERM to the running copy and waits for it to end, kStopChecks
// checks at most.
void stopRunning(const App& app);

}  // namespace quillery::app
