// Taking away every trace the app leaves outside its bundle: the login item
// of both kinds, the running background copy, the certificate and its trust,
// the log file and the data folder. The bundle itself stays for the Trash.
// On a Linux desktop: the autostart entry, the running copy, the log file
// with its folder and the data folder (the package manager takes the program).
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "app/app.h"
#include "base/error.h"
#include "helper/hello.h"

namespace quillery::app {

// How the uninstall asks a port whether a copy of the program answers there
// (helper::HelloAt in the program).
using HelloProbe = std::function<std::optional<helper::Hello>(int port, std::chrono::milliseconds limit)>;

// Every step in order, each one's failure ignored but the last: the data
// folder's removal, whose failure is the result (a folder that is not there
// is no failure). Then, whatever that gave, a copy of the app that still
// answers on one of app.ports (it could not be stopped: the pid file named
// none, or it would not end) is the failure. Makes no folder.
Expected<void> removeApp(App& app, const HelloProbe& hello);
// The same, asking the ports with helper::HelloAt.
Expected<void> removeApp(App& app);

}  // namespace quillery::app
