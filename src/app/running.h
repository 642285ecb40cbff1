// The running copy of this program, as other copies reach it: through the
// pid file in the data folder and signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/places.h"
#include "base/error.h"

namespace quillery::app {

// How long to wait for a stopped copy to end: at most kStopChecks checks of
// whether it still exists, kStopCheckPause apart. It is never forced.
inline constexpr int kStopChecks = 30;
inline constexpr std::chrono::milliseconds kStopCheckPause{100};

// The pid file is data/helper.pid (pidFile in places.h).

// The most a pid file is read of: a process number with some blanks.
inline constexpr std::size_t kMaxPidFile = 64;

// The pid file's changes. Each is made under an exclusive lock (flock) on the
// file, so that copies started together never act on what they read before
// the other wrote, and ends by renaming the new content into place (or by
// removing the file), so that readers, who take no lock, see a whole number or
// none: a full disk leaves the file as it was.
//
// Names this process in the pid file at `path`; gives what the file held
// before (empty for no file), to be handed back later. Fails for a link or
// anything but a plain file at `path` (left alone), or a file that could not
// be written (then it is as before; an empty one made for the lock goes).
Expected<std::string> claimPidFile(const std::string& path);
// Leaves the pid file on the way out: while it names this process, writes
// `restore` back into it when that holds a number, else removes it; a file
// naming another process, or none, is left alone.
void releasePidFile(const std::string& path, std::string_view restore);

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
