// A Linux desktop's (xdgDesktop in desktop.h): the XDG base directories, an
// XDG autostart entry for the login item (left off when the person turned it
// off), the program installed in a program folder, xdg-open, and the
// dialogs of zenity or kdialog (linux/dialogs.h) in the locale's language.
#include <chrono>
#include <filesystem>

#include "app/desktop.h"
#include "app/linux/autostart.h"
#include "app/linux/dialogs.h"
#include "app/places.h"
#include "app/platform.h"
#include "app/texts.h"

namespace quillery::app {

namespace {

constexpr const char* kXdgOpen = "/usr/bin/xdg-open";
// xdg-open hands the address to the desktop and ends within a second or two;
// one that fails (no browser, no handler) ends as fast.
constexpr std::chrono::seconds kOpenerWait{5};

class LinuxDesktop final : public Desktop {
 public:
  std::string dataFolder(const fonts::Env& env) const override { return xdgDataFolder(env); }
  std::string logFile(const fonts::Env& env) const override { return xdgLogFile(env); }
  // It holds nothing else of ours.
  std::string ownLogFolder(const fonts::Env& env) const override {
    return std::filesystem::path(logFile(env)).parent_path().string();
  }
  std::string cacheFolder(const fonts::Env& env) const override { return xdgCacheFolder(env); }

  std::string program(const App& app) const override { return installedProgram(app, executablePath()); }
  // program() is the installed program or nothing: there is nowhere to move it.
  bool inPlace(const App&, const std::string&) const override { return true; }
  // There is no command line agent of the older kind to take out.
  void removeOlderHelpers(App&) const override {}
  // No certificate and no question: HTTPS is for Safari, and Chromium and
  // Firefox read http://127.0.0.1 from https pages.
  bool offersHTTPS() const override { return false; }
  Registration registerAtLogin(App& app, const std::string& program) const override {
    return registerAutostart(app, program);
  }

  static_assert(kNoDialog == kNotShown);
  bool startsAtLogin(const App& app) const override { return !autostartTurnedOff(app); }

  std::string words(const App& app, std::string_view key) const override {
    return std::string(linuxTextOf(key, localeLanguage(app.env)));
  }
  void openURL(const App& app, const std::string& address) const override {
    const Expected<std::optional<int>> opened = app.tools->startWatched(kXdgOpen, {address}, kOpenerWait);
    // Still running when the wait is over: without a desktop session to hand
    // the address to, xdg-open runs the browser itself until it closes.
    if (opened && (!*opened || **opened == 0)) return;
    const std::string why = opened ? "xdg-open ended with status " + std::to_string(**opened) : opened.error().text;
    app.log.print("The Fonts page could not be opened in a browser (" + why + "): its address is " + address + ".");
    std::string message = words(app, "noBrowser");
    if (const std::size_t at = message.find("%s"); at != std::string::npos) message.replace(at, 2, address);
    tell(app, message);
  }
  int dialog(const App& app, const std::string& message, int cancel,
             const std::vector<std::string>& buttons) const override {
    return askOnDesktop(*app.tools, app.env, message, cancel, buttons);
  }
  void tell(const App& app, const std::string& message) const override {
    (void)askOnDesktop(*app.tools, app.env, message, -1, {words(app, "ok")});
  }

  // The autostart entry is a file: removeLoginItem takes it away.
  void unregisterAtLogin(const App&) const override {}
  void removeLoginItem(const App& app) const override { removeAutostart(app); }
  // The set-up trusts no certificate here: a certificate in the data folder
  // goes with the folder.
  void removeTrust(const App&) const override {}
};

}  // namespace

const Desktop& xdgDesktop() {
  static const LinuxDesktop desktop;
  return desktop;
}

}  // namespace quillery::app
