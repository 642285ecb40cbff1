#include "app/macos/desktop_macos.h"

#include <chrono>
#include <filesystem>

#include "app/cert.h"
#include "app/macos/dialogs.h"
#include "app/macos/keychain.h"
#include "app/macos/login_item.h"
#include "app/places.h"
#include "app/platform.h"

namespace quillery::app {

namespace {

using namespace std::chrono_literals;

// macOS may ask for the password before it changes a trust setting.
constexpr auto kTrustDeadline = 2min;

}  // namespace

bool inApplications(const App& app, const std::string& bundle) {
  if (bundle.starts_with("/Applications/")) return true;
  if (app.env.Home.empty()) return false;
  return bundle.starts_with((std::filesystem::path(app.env.Home) / "Applications").string() + "/");
}

std::string MacDesktop::dataFolder(const fonts::Env& env) const { return macDataFolder(env); }

std::string MacDesktop::logFile(const fonts::Env& env) const { return macLogFile(env); }

// Library/Logs/Quillery is the service's, not this program's alone.
std::string MacDesktop::ownLogFolder(const fonts::Env&) const { return {}; }

std::string MacDesktop::program(const App&) const { return bundlePath(); }

bool MacDesktop::inPlace(const App& app, const std::string& program) const { return inApplications(app, program); }

void MacDesktop::removeOlderHelpers(App& app) const { removeCLIService(app); }

// Safari reads the helper from an https page only over HTTPS.
bool MacDesktop::offersHTTPS() const { return true; }

Registration MacDesktop::registerAtLogin(App& app, const std::string& program) const {
  return registerLoginItem(app, program);
}

void MacDesktop::openURL(const App& app, const std::string& address) const { app::openURL(*app.tools, address); }

int MacDesktop::dialog(const App& app, const std::string& message, int cancel,
                       const std::vector<std::string>& buttons) const {
  return app::dialog(*app.tools, message, cancel, buttons);
}

void MacDesktop::tell(const App& app, const std::string& message) const { app::tell(*app.tools, message); }

void MacDesktop::unregisterAtLogin(const App& app) const {
  if (Expected<std::unique_ptr<LoginService>> service = appService()) (*service)->unregisterItem();
  bootOutHelper(app);
}

void MacDesktop::removeLoginItem(const App& app) const {
  std::error_code ignored;
  std::filesystem::remove(legacyPlist(app), ignored);
}

void MacDesktop::removeTrust(const App& app) const {
  if (const X509Ref leaf = readLeaf(app.data)) {
    (void)app.tools->run("/usr/bin/security", {"remove-trusted-cert", certFiles(app.data).certificate},
                         kTrustDeadline);
    deleteCertificate(app, leaf.get());
  }
}

}  // namespace quillery::app
