// Taking away every trace the app leaves outside its bundle: the login item
// of both kinds, the running background copy, the certificate and its trust,
// the log file and the data folder. The bundle itself stays for the Trash.
// On a Linux desktop: the autostart entry, the running copy, the log file
// with its folder and the data folder (the package manager takes the program).
#pragma once

#include "app/app.h"
#include "base/error.h"

namespace quillery::app {

// Every step in order, each one's failure ignored but the last: the data
// folder's removal, whose failure is the result (a folder that is not there
// is no failure).
Expected<void> removeApp(App& app);

}  // namespace quillery::app
