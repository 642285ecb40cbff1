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
// Specification asks and escaped as its string values are.
std::string execLine(const std::string& program, const std::vector<std::string>& args);

// The autostart entry's text.
std::string autostartText(const std::string& program, const std::vector<std::string>& args);

// `executable` when it lies directly in /usr/bin, /usr/local/bin or the home
// folder's .local/bin (where a package or the person installed it, and where
// a login item may name it); empty otherwise, as for a copy in a build folder.
std::string installedProgram(const App& app, const std::string& executable);

// Writes the entry at autostartEntry (places.h) with mode 0644, its folders
// made with mode 0700 when missing, and starts the background copy detached,
// as the session would. Fails only when the entry cannot be written.
Registration registerAutostart(App& app, const std::string& program);

// Removes the entry; a failure (nothing there) is ignored.
void removeAutostart(const App& app);

}  // namespace quillery::app
