// A Mac's desktop (macDesktop in desktop.h): the app bundle in an
// Applications folder, its login item (or a LaunchAgent), the certificate
// trusted in the login keychain, and osascript's dialogs.
#pragma once

#include <string>

#include "app/app.h"

namespace quillery::app {

// Whether `bundle` lies in /Applications or in the home folder's Applications
// folder (letter case counts).
bool inApplications(const App& app, const std::string& bundle);

}  // namespace quillery::app
