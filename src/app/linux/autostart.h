// The login item on a Linux desktop: an XDG autostart entry, read by the
// desktop session at every login, that starts the program with --serve.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/desktop.h"
#include "app/places.h"

namespace quillery::app {

// The background copy's arguments: --serve, and the one port of --port when
// the app was given one, so that the copy answers where the app waits for it.
std::vector<std::string> serveArgs(const App& app);

// The Exec value that runs `program` with `args`, quoted as the Desktop Entry
// Specification asks and escaped as its string values are. Fails for an
// argument that GLib and dex would not both read back as it is (a "%" in one
// that needs quotes).
Expected<std::string> execLine(const std::string& program, const std::vector<std::string>& args);

// The autostart entry's text with `exec` as its Exec value (see execLine).
std::string autostartText(const std::string& exec);

// Whether an entry's [Desktop Entry] group turns it off (Hidden=true, or
// X-GNOME-Autostart-enabled=false), as the desktops' settings write it.
bool turnedOff(std::string_view entry);
// Whether the autostart entry exists and is turned off.
bool autostartTurnedOff(const App& app);

// `executable` when it lies directly in /usr/bin, /usr/local/bin or the home
// folder's .local/bin (where a package or the person installed it, and where
// a login item may name it); empty otherwise, as for a copy in a build folder.
std::string installedProgram(const App& app, const std::string& executable);

// Writes the entry at autostartEntry (places.h) with mode 0644, its folders
// made with mode 0700 when missing, and starts the background copy detached,
// as the session would. An entry the person turned off is left as it is (the
// copy still starts now). Fails, with nothing written and nothing started,
// when the entry cannot be written or `program` cannot be named in it (the
// reason logged).
Registration registerAutostart(App& app, const std::string& program);

// Removes the entry; a failure (nothing there) is ignored.
void removeAutostart(const App& app);

}  // namespace quillery::app
