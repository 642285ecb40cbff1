#include "app/uninstall.h"

#include <filesystem>

#include "app/desktop.h"
#include "app/flows.h"
#include "app/log.h"
#include "app/places.h"
#include "app/running.h"

namespace quillery::app {

namespace {

// The last step on every system, and the only one whose failure counts.
Expected<void> removeDataFolder(const App& app) {
  std::error_code error;
  std::filesystem::remove_all(app.data, error);
  if (error) return fail("could not remove " + app.data + ": " + error.message());
  return {};
}

// Each port's hello: a copy that does not answer within this is not running there.
constexpr std::chrono::milliseconds kProbeLimit{1500};

Expected<void> removeFiles(App& app);

}  // namespace

Expected<void> removeApp(App& app) { return removeApp(app, helper::HelloAt); }

Expected<void> removeApp(App& app, const HelloProbe& hello) {
  Expected<void> removed = removeFiles(app);
  // A copy that outlived its pid file (or ignores SIGTERM) still answers the
  // pages: the uninstall did not do what it says.
  for (int port : app.ports) {
    if (std::optional<helper::Hello> answer = hello(port, kProbeLimit); answer && answer->Kind == "app") {
      return fail("Quillery Helper " + answer->Version + " still runs on port " + std::to_string(port) +
                  ": it could not be stopped");
    }
  }
  return removed;
}

namespace {

Expected<void> removeFiles(App& app) {
  const Desktop& desktop = desktopFor(app.env);
  desktop.unregisterAtLogin(app);
  // Without a home folder the app's paths would count from the working
  // folder, where nothing of ours was ever put (the data folder is never made
  // there): taking away whatever such paths name could remove the person's
  // own files.
  if (!std::filesystem::path(app.data).is_absolute()) return fail("no home folder to take the app's files from");
  desktop.removeLoginItem(app);
  // The copy goes before its certificate and folder do.
  stopRunning(app);
  desktop.removeTrust(app);
  const std::string log = logPath(app.env);
  std::error_code ignored;
  std::filesystem::remove(log, ignored);
  std::filesystem::remove(olderLogPath(log), ignored);
  // Only when empty: the folder holds nothing else of ours.
  const std::string logFolder = desktop.ownLogFolder(app.env);
  if (!logFolder.empty()) std::filesystem::remove(logFolder, ignored);
  // It holds only what the program keeps to be quicker (and counts from the
  // working folder, like the others, when there is no home folder).
  const std::filesystem::path cacheFolder = desktop.cacheFolder(app.env);
  if (cacheFolder.is_absolute()) std::filesystem::remove_all(cacheFolder, ignored);
  return removeDataFolder(app);
}

}  // namespace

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
