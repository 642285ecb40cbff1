// A Mac's desktop: the app bundle in an Applications folder, its login item
// (or a LaunchAgent), the certificate trusted in the login keychain, and
// osascript's dialogs.
#pragma once

#include <string>
#include <vector>

#include "app/desktop.h"

namespace quillery::app {

// Whether `bundle` lies in /Applications or in the home folder's Applications
// folder (letter case counts).
bool inApplications(const App& app, const std::string& bundle);

class MacDesktop final : public Desktop {
 public:
  std::string dataFolder(const fonts::Env& env) const override;
  std::string logFile(const fonts::Env& env) const override;
  std::string ownLogFolder(const fonts::Env& env) const override;

  std::string program(const App& app) const override;
  bool inPlace(const App& app, const std::string& program) const override;
  void removeOlderHelpers(App& app) const override;
  bool offersHTTPS() const override;
  Registration registerAtLogin(App& app, const std::string& program) const override;

  void openURL(const App& app, const std::string& address) const override;
  int dialog(const App& app, const std::string& message, int cancel,
             const std::vector<std::string>& buttons) const override;
  void tell(const App& app, const std::string& message) const override;

  void unregisterAtLogin(const App& app) const override;
  void removeLoginItem(const App& app) const override;
  void removeTrust(const App& app) const override;
};

}  // namespace quillery::app
