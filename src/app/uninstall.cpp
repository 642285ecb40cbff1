#include "app/uninstall.h"

#include <chrono>
#include <filesystem>

#include "app/autostart.h"
#include "app/cert.h"
#include "app/flows.h"
#include "app/log.h"
#include "app/login_item.h"
#include "app/places.h"
#include "app/running.h"

namespace quillery::app {

namespace {

using namespace std::chrono_literals;

// macOS may ask for the password before it changes a trust setting.
constexpr auto kTrustDeadline = 2min;

// The last step on every system, and the only one whose failure counts.
Expected<void> removeDataFolder(const App& app) {
  std::error_code error;
  std::filesystem::remove_all(app.data, error);
  if (error) return fail("could not remove " + app.data + ": " + error.message());
  return {};
}

// On a Linux desktop: the autostart entry, the running copy, the log with its
// folder (the program's own) and the data folder; nothing else.
Expected<void> removeFromDesktop(App& app) {
  if (!std::filesystem::path(app.data).is_absolute()) return fail("no home folder to take the app's files from");
  removeAutostart(app);
  stopRunning(app);
  const std::filesystem::path log = logPath(app.env);
  std::error_code ignored;
  std::filesystem::remove(log, ignored);
  std::filesystem::remove(olderLogPath(log.string()), ignored);
  std::filesystem::remove(log.parent_path(), ignored);  // only when empty: it holds nothing else of ours
  return removeDataFolder(app);
}

}  // namespace

Expected<void> removeApp(App& app) {
  if (linuxDesktop(app.env)) return removeFromDesktop(app);
  if (Expected<std::unique_ptr<LoginService>> service = appService()) (*service)->unregisterItem();
  bootOutHelper(app);
  // Without a home folder the app's paths would count from the working
  // folder, where nothing of ours was ever put (the data folder is never made
  // there): taking away whatever such paths name could remove the person's
  // own files.
  if (!std::filesystem::path(app.data).is_absolute()) return fail("no home folder to take the app's files from");
  std::error_code ignored;
  std::filesystem::remove(legacyPlist(app), ignored);
  // The copy goes before its certificate and folder do.
  stopRunning(app);
  if (const X509Ref leaf = readLeaf(app.data)) {
    (void)app.tools->run("/usr/bin/security", {"remove-trusted-cert", certFiles(app.data).certificate},
                         kTrustDeadline);
    deleteCertificate(app, leaf.get());
  }
  std::filesystem::remove(logPath(app.env), ignored);
  std::filesystem::remove(olderLogPath(logPath(app.env)), ignored);
  return removeDataFolder(app);
}

int uninstallFlow(App& app) {
  // The same report with --quiet: nothing here is shown in a window.
  app.log = stderrLog();
  if (Expected<void> removed = removeApp(app); !removed) {
    app.log.print("Could not take everything away: " + removed.error().text);
    return 1;
  }
  app.log.print("Quillery Helper is stopped and taken away: it no longer starts when you log in.");
  return 0;
}

}  // namespace quillery::app
