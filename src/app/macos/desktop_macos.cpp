#include "app/macos/desktop_macos.h"

#include <chrono>
#include <filesystem>

#include "app/cert.h"
#include "app/desktop.h"
#include "app/macos/dialogs.h"
#include "app/macos/keychain.h"
#include "app/texts.h"
#include "app/macos/login_item.h"
#include "app/places.h"
#include "app/platform.h"

namespace quillery::app {

namespace {

using namespace std::chrono_literals;

// macOS may ask for the password before it changes a trust setting.
constexpr auto kTrustDeadline = 2min;

class MacDesktop final : public Desktop {
 public:
  std::string dataFolder(const fonts::Env& env) const override { return macDataFolder(env); }
  std::string logFile(const fonts::Env& env) const override { return macLogFile(env); }
  // Library/Logs/Quillery is the service's, not this program's alone.
  std::string ownLogFolder(const fonts::Env&) const override { return {}; }
  // Core Text keeps its own caches.
  std::string cacheFolder(const fonts::Env&) const override { return {}; }

  std::string program(const App&) const override { return bundlePath(); }
  bool inPlace(const App& app, const std::string& bundle) const override { return inApplications(app, bundle); }
  void removeOlderHelpers(App& app) const override { removeCLIService(app); }
  // Safari reads the helper from an https page only over HTTPS.
  bool offersHTTPS() const override { return true; }
  Registration registerAtLogin(App& app, const std::string& bundle) const override {
    return registerLoginItem(app, bundle);
  }

  // The login item's state lives in macOS: it starts unless the person
  // removed it there, which the program cannot tell.
  bool startsAtLogin(const App&) const override { return true; }

  std::string words(const App& app, std::string_view key) const override { return app::words(*app.tools, key); }
  void openURL(const App& app, const std::string& address) const override { app::openURL(*app.tools, address); }
  int dialog(const App& app, const std::string& message, int cancel,
             const std::vector<std::string>& buttons) const override {
    return app::dialog(*app.tools, message, cancel, buttons);
  }
  void tell(const App& app, const std::string& message) const override { app::tell(*app.tools, message); }

  void unregisterAtLogin(const App& app) const override {
    if (Expected<std::unique_ptr<LoginService>> service = appService()) (*service)->unregisterItem();
    bootOutHelper(app);
  }

  void removeLoginItem(const App& app) const override {
    std::error_code ignored;
    std::filesystem::remove(legacyPlist(app), ignored);
  }

  void removeTrust(const App& app) const override {
    if (const X509Ref leaf = readLeaf(app.data)) {
      (void)app.tools->run("/usr/bin/security", {"remove-trusted-cert", certFiles(app.data).certificate},
                           kTrustDeadline);
      deleteCertificate(app, leaf.get());
    }
  }
};

}  // namespace

bool inApplications(const App& app, const std::string& bundle) {
  if (bundle.starts_with("/Applications/")) return true;
  if (app.env.Home.empty()) return false;
  return bundle.starts_with((std::filesystem::path(app.env.Home) / "Applications").string() + "/");
}

const Desktop& macDesktop() {
  static const MacDesktop desktop;
  return desktop;
}

}  // namespace quillery::app
