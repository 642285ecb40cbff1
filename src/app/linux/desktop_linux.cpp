#include "app/linux/desktop_linux.h"

#include <filesystem>

#include "app/linux/autostart.h"
#include "app/macos/dialogs.h"
#include "app/places.h"
#include "app/platform.h"

namespace quillery::app {

std::string LinuxDesktop::dataFolder(const fonts::Env& env) const { return xdgDataFolder(env); }

std::string LinuxDesktop::logFile(const fonts::Env& env) const { return xdgLogFile(env); }

// It holds nothing else of ours.
std::string LinuxDesktop::ownLogFolder(const fonts::Env& env) const {
  return std::filesystem::path(logFile(env)).parent_path().string();
}

std::string LinuxDesktop::program(const App& app) const { return installedProgram(app, executablePath()); }

// program() is the installed program or nothing: there is nowhere to move it.
bool LinuxDesktop::inPlace(const App&, const std::string&) const { return true; }

// There is no command line agent of the older kind to take out.
void LinuxDesktop::removeOlderHelpers(App&) const {}

// No certificate and no question: HTTPS is for Safari, and Chromium and
// Firefox read http://127.0.0.1 from https pages.
bool LinuxDesktop::offersHTTPS() const { return false; }

Registration LinuxDesktop::registerAtLogin(App& app, const std::string& program) const {
  return registerAutostart(app, program);
}

void LinuxDesktop::openURL(const App& app, const std::string& address) const { app::openURL(*app.tools, address); }

// There is no dialog tool to ask with yet: the questions go to osascript as on
// a Mac, which is not there, so each is answered -1 and no message is seen.
int LinuxDesktop::dialog(const App& app, const std::string& message, int cancel,
                         const std::vector<std::string>& buttons) const {
  return app::dialog(*app.tools, message, cancel, buttons);
}

void LinuxDesktop::tell(const App& app, const std::string& message) const { app::tell(*app.tools, message); }

// The autostart entry is a file: removeLoginItem takes it away.
void LinuxDesktop::unregisterAtLogin(const App&) const {}

void LinuxDesktop::removeLoginItem(const App& app) const { removeAutostart(app); }

// No certificate is made on a Linux desktop.
void LinuxDesktop::removeTrust(const App&) const {}

}  // namespace quillery::app
