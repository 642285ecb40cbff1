// A Linux desktop's: the XDG base directories, an XDG autostart entry for the
// login item, the program installed in a program folder, xdg-open.
#pragma once

#include <string>
#include <vector>

#include "app/desktop.h"

namespace quillery::app {

class LinuxDesktop final : public Desktop {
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
