#include "app/setup.h"

#include <csignal>
#include <charconv>
#include <filesystem>

#include "app/desktop.h"
#include "app/files.h"
#include "app/log.h"
#include "app/macos/keychain.h"
#include "app/places.h"
#include "app/running.h"
#include "app/serve.h"
#include "app/texts.h"
#include "app/uninstall.h"
#include "base/constants.h"

namespace quillery::app {

namespace {

using namespace std::chrono_literals;

// Each hello probe of a port; a copy that does not answer within this is
// taken as not running there.
constexpr auto kProbeLimit = 1500ms;
constexpr auto kLoginItemWait = 20s;
constexpr auto kHelperPause = 300ms;
constexpr auto kNewCertificateWait = 5s;
constexpr auto kNewCertificatePause = 250ms;

// The first port of `ports` whose hello answers.
std::optional<helper::Hello> firstHello(const Reach& reach, std::span<const int> ports) {
  for (int port : ports) {
    if (std::optional<helper::Hello> hello = reach.hello(port, kProbeLimit)) return hello;
  }
  return std::nullopt;
}

// Whether the background copy answers over HTTPS with exactly `leaf`.
bool answersOverTLS(const Reach& reach, const X509* leaf) {
  for (int port : kHttpsPorts) {
    if (reach.helloOverTLS(port, leaf, kProbeLimit)) return true;
  }
  return false;
}

bool isThisApp(const helper::Hello& hello) { return hello.Kind == "app" && hello.Version == kVersion; }

// The numbers of a version "1.2.3"; nothing for anything else.
std::optional<std::vector<long>> versionNumbers(std::string_view version) {
  std::vector<long> numbers;
  while (true) {
    const std::size_t dot = std::min(version.find('.'), version.size());
    long number = 0;
    const std::string_view piece = version.substr(0, dot);
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
    if (piece.empty() || error != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    numbers.push_back(number);
    if (dot == version.size()) return numbers;
    version.remove_prefix(dot + 1);
  }
}

}  // namespace

bool olderVersion(std::string_view version, std::string_view than) {
  const std::optional<std::vector<long>> a = versionNumbers(version);
  const std::optional<std::vector<long>> b = versionNumbers(than);
  return a && b && *a < *b;
}

namespace {

}  // namespace

Reach systemReach() {
  return Reach{
      helper::HelloAt,
      helper::HelloOverTLS,
      tlsCertificate,
      trustNewCertificate,
      [](const App& app, int signal) { signalRunning(app, signal); },
      [](const App& app) { stopRunning(app); },
  };
}

bool askHTTPS(const App& app) {
  const Desktop& desktop = desktopFor(app.env);
  const std::vector<std::string> buttons{desktop.words(app, "notNow"), desktop.words(app, "continue")};
  return desktop.dialog(app, desktop.words(app, "https"), 0, buttons) == 1;
}

void setUpCertificate(App& app, const Reach& reach) {
  if (reach.certificate(app)) return;
  std::error_code error;
  if (std::filesystem::exists(std::filesystem::symlink_status(markerPath(app), error))) return;
  if (!askHTTPS(app)) {
    (void)writePrivateFile(markerPath(app), "");
    app.log.print("No HTTPS certificate (Not Now): Safari opens a small window to read the fonts.");
    return;
  }
  if (Expected<void> trusted = reach.trustNew(app); !trusted) {
    app.log.print("macOS did not trust the HTTPS certificate (" + trusted.error().text +
                  "): Safari opens a small window to read the fonts.");
    return;
  }
  app.log.print("The Mac trusts the HTTPS certificate: Safari reads the helper directly.");
}

SetUpOutcome setUp(App& app, const Reach& reach, const std::string& bundle) {
  // Started outside a bundle (from a terminal), or on Linux from outside the
  // program folders: nothing to set up.
  if (bundle.empty()) return {};
  const Desktop& desktop = desktopFor(app.env);
  if (!desktop.inPlace(app, bundle)) {
    desktop.tell(app, desktop.words(app, "move"));
    return SetUpOutcome{false, true, std::nullopt};
  }
  desktop.removeOlderHelpers(app);
  if (desktop.offersHTTPS()) setUpCertificate(app, reach);
  const Registration registration = desktop.registerAtLogin(app, bundle);
  return SetUpOutcome{registration.registered, false, registration.error};
}

bool waitForHelper(const App& app, const Reach& reach, std::span<const int> ports, std::chrono::milliseconds limit) {
  const Clock& clock = *app.clock;
  const Clock::TimePoint deadline = clock.now() + limit;
  while (clock.now() < deadline) {
    // A helper of another kind (the command line's) answers the pages as
    // well; an older copy of the app is about to be replaced by launchd.
    if (std::optional<helper::Hello> hello = firstHello(reach, ports)) {
      if (hello->Kind != "app" || hello->Version == kVersion) return true;
    }
    clock.sleepFor(kHelperPause);
  }
  return false;
}

void removeAsked(App& app, const Reach& reach) {
  const Desktop& desktop = desktopFor(app.env);
  const auto say = [&](std::string_view key) { return desktop.words(app, key); };
  if (desktop.dialog(app, say("removeAsk"), 0, {say("cancel"), say("removeNow")}) != 1) return;
  if (Expected<void> removed = removeApp(app, reach.hello); !removed) {
    app.log.print("Could not take everything away: " + removed.error().text);
  }
  desktop.tell(app, say("removed"));
}

bool setUpSafari(App& app, const Reach& reach) {
  std::error_code ignored;
  std::filesystem::remove(markerPath(app), ignored);
  if (Expected<void> trusted = reach.trustNew(app); !trusted) {
    app.log.print("macOS did not trust the HTTPS certificate: " + trusted.error().text);
    const Desktop& desktop = desktopFor(app.env);
    desktop.tell(app, desktop.words(app, "safariFailed"));
    return false;
  }
  const TlsCertificateRef certificate = reach.certificate(app);
  reach.signal(app, SIGUSR1);
  const Clock& clock = *app.clock;
  const Clock::TimePoint deadline = clock.now() + kNewCertificateWait;
  while (certificate && clock.now() < deadline) {
    if (answersOverTLS(reach, certificate->leaf.get())) return true;
    clock.sleepFor(kNewCertificatePause);
  }
  app.log.print(
      "The app running did not answer over HTTPS with the new certificate yet: it does from its next start at the "
      "latest.");
  return true;
}

void whileRunning(App& app, const Reach& reach, const std::string& fontsPage) {
  const Desktop& desktop = desktopFor(app.env);
  const auto say = [&](std::string_view key) { return desktop.words(app, key); };
  std::string message = say("running");
  if (!desktop.startsAtLogin(app)) message += "\n\n" + say("notAtLogin");
  const TlsCertificateRef certificate = desktop.offersHTTPS() ? reach.certificate(app) : nullptr;
  // The copy may have started before the certificate was made or renewed.
  if (certificate && !answersOverTLS(reach, certificate->leaf.get())) reach.signal(app, SIGUSR1);
  const bool offerSafari = desktop.offersHTTPS() && !certificate;
  if (offerSafari) message += "\n\n" + say("safariNotSet");
  const int answer =
      desktop.dialog(app, message, 1, {say("remove"), say("close"), say(offerSafari ? "setUpSafari" : "openPage")});
  if (answer == 0) removeAsked(app, reach);
  if (answer == 2 && (!offerSafari || setUpSafari(app, reach))) desktop.openURL(app, fontsPage);
  // The person was told in a notification: the page shows what it said.
  if (answer == kNotShown) desktop.openURL(app, fontsPage);
}

int defaultFlowWith(App& app, const Reach& reach, const std::string& bundle, bool open) {
  const std::string page = fontsPage(app.site);
  const std::optional<helper::Hello> running = firstHello(reach, app.ports);
  if (running && isThisApp(*running)) {
    if (open) {
      app.log = stderrLog();
      app.log.print("Quillery Helper " + std::string(kVersion) + " runs already (port " +
                    std::to_string(running->Port) + ").");
      whileRunning(app, reach, page);
    }
    return 0;
  }

  makeOwnFolder(app.data);
  app.log = openLog(app.env, false);
  // An upgrade: the older copy goes as the uninstall stops it, and the set-up
  // below starts this version's.
  if (running && running->Kind == "app" && olderVersion(running->Version, kVersion)) {
    app.log.print("Quillery Helper " + running->Version + " runs (port " + std::to_string(running->Port) +
                  "): it is stopped, and this version (" + std::string(kVersion) + ") takes over.");
    reach.stop(app);
  }
  const SetUpOutcome done = setUp(app, reach, bundle);
  if (done.stopped) return 0;
  if (done.error) app.log.print("Setting up did not finish: " + done.error->text);
  if (done.registered) {
    if (waitForHelper(app, reach, app.ports, kLoginItemWait)) {
      if (open) desktopFor(app.env).openURL(app, page);
      return 0;
    }
    app.log.print("The login item did not answer in time: this one answers the pages until you log out.");
  }
  return run(app, open, page) ? 0 : 1;
}

int defaultFlow(App& app, bool open) {
  return defaultFlowWith(app, systemReach(), desktopFor(app.env).program(app), open);
}

}  // namespace quillery::app
