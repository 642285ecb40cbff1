// What the shell's flows ask of the desktop they run on: where the program's
// files go, how the background copy starts at every login, how the program
// speaks to the person, and how all of it is taken away again. A Mac's
// (macos/desktop_macos.cpp: login item or LaunchAgent, keychain, the
// Applications folder, osascript dialogs) and a Linux desktop's
// (linux/desktop_linux.cpp: XDG folders, autostart entry, the installed
// program). Both are built on every system and chosen by Env.OS at run time,
// so that the tests reach both here; what differs with the system the
// program was built for is in platform.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/error.h"
#include "fonts/records.h"

namespace quillery::app {

// What setting up the login item did: `registered` tells whether a
// background copy is expected to answer now.
struct Registration {
  bool registered = false;
  std::optional<Error> error;
};

// The answer of a dialog that this desktop could not show at all: the
// person was told its message another way (a notification), and the flow
// goes on as the message implies.
inline constexpr int kNotShown = -2;

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Where the files go (every path is made in places.cpp).
  //
  // The data folder, which holds the pid file, the marker and the
  // certificate; a relative path when there is no home folder.
  virtual std::string dataFolder(const fonts::Env& env) const = 0;
  // The activity log; a relative path when there is no home folder.
  virtual std::string logFile(const fonts::Env& env) const = 0;
  // The folder of the log when it is the program's own, taken away with the
  // log when nothing else is left in it; empty when the folder is shared.
  virtual std::string ownLogFolder(const fonts::Env& env) const = 0;
  // The folder of what the program keeps only to be quicker (fontconfig's
  // last list), taken away whole; empty where nothing is kept.
  virtual std::string cacheFolder(const fonts::Env& env) const = 0;

  // Setting up.
  //
  // What the login item starts: the app bundle the program runs from, or the
  // installed program; empty when the program runs from anywhere else (a
  // terminal, a build folder), and then there is nothing to set up.
  virtual std::string program(const App& app) const = 0;
  // Whether `program` stands where it may be set up from; else the person is
  // told to move it first.
  virtual bool inPlace(const App& app, const std::string& program) const = 0;
  // Takes away what older helpers of the service left to start at login.
  virtual void removeOlderHelpers(App& app) const = 0;
  // Whether the set-up offers the local HTTPS certificate.
  virtual bool offersHTTPS() const = 0;
  // Makes sure a background copy starts at every login. Fails only when what
  // starts it could not be put in place.
  virtual Registration registerAtLogin(App& app, const std::string& program) const = 0;
  // Whether the background copy starts at the next login: false when the
  // person turned that off in the desktop's settings.
  virtual bool startsAtLogin(const App& app) const = 0;

  // The person.
  //
  // Opens `address` in the person's browser; returns at once and ignores
  // every failure.
  virtual void openURL(const App& app, const std::string& address) const = 0;
  // The text of `key` (texts.h) in the person's language, as this desktop
  // words it.
  virtual std::string words(const App& app, std::string_view key) const = 0;
  // A question with one to three buttons: the index of the pressed one, -1
  // for `cancel`, Escape or no answer, or kNotShown.
  virtual int dialog(const App& app, const std::string& message, int cancel,
                     const std::vector<std::string>& buttons) const = 0;
  // A message with one OK button.
  virtual void tell(const App& app, const std::string& message) const = 0;

  // Taking away; failures are ignored.
  //
  // What the system keeps registered to start the copy at login; runs even
  // without a home folder.
  virtual void unregisterAtLogin(const App& app) const = 0;
  // The file that starts the copy at login.
  virtual void removeLoginItem(const App& app) const = 0;
  // The system's trust in the data folder's certificate.
  virtual void removeTrust(const App& app) const = 0;
};

// The desktop of `env`: a Linux desktop's for "linux", a Mac's otherwise.
const Desktop& desktopFor(const fonts::Env& env);

// The two (macos/desktop_macos.cpp, linux/desktop_linux.cpp).
const Desktop& macDesktop();
const Desktop& xdgDesktop();

}  // namespace quillery::app
