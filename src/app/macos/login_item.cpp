#include "app/macos/login_item.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "app/files.h"
#include "app/macos/objc.h"
#include "base/constants.h"
#include "base/text.h"

namespace quillery::app {

namespace {

using namespace std::chrono_literals;

// Each of these tools answers at once; one that hangs must not hold the app.
constexpr auto kToolDeadline = 10s;
// launchd may still be tearing down the agent that bootout stopped; it takes
// the new one once that is done.
constexpr int kBootstrapTries = 10;
constexpr auto kBootstrapPause = 400ms;

std::string serviceTarget(std::string_view label) { return "gui/" + uid() + "/" + std::string(label); }

void launchctl(const App& app, std::vector<std::string> args) {
  (void)app.tools->run("/bin/launchctl", args, kToolDeadline);
}

// The SMAppService object of the bundle's agent, reached through the runtime.
class SMAppService final : public LoginService {
 public:
  explicit SMAppService(objc::Id service) : service_(service) {}

  long status() override { return objc::sendLong(service_, objc::sel("status")); }

  Expected<void> registerItem() override {
    objc::Id error = nullptr;
    if (objc::sendBool(service_, objc::sel("registerAndReturnError:"), &error)) return {};
    return fail(objc::describe(error));
  }

  void unregisterItem() override {
    objc::Id error = nullptr;
    (void)objc::sendBool(service_, objc::sel("unregisterAndReturnError:"), &error);
  }

  void openLoginItemsSettings() override {
    (void)objc::send(objc::getClass("SMAppService"), objc::sel("openSystemSettingsLoginItems"));
  }

 private:
  objc::Id service_;
};

}  // namespace

void bootOutHelper(const App& app) { launchctl(app, {"bootout", serviceTarget(kHelperLabel)}); }

std::string uid() { return std::to_string(::getuid()); }

std::string xmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string teamID(const ToolRunner& tools, const std::string& bundle) {
  // codesign describes the signature on its error stream; its exit status
  // says nothing useful here (an unsigned app fails, and has no team).
  const Expected<ToolOutput> described =
      tools.run("/usr/bin/codesign", {"-dv", "--verbose=2", bundle}, kToolDeadline, Streams::kBoth);
  if (!described) return {};
  std::string_view rest = described->out;
  constexpr std::string_view kKey = "TeamIdentifier=";
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = trimAsciiSpace(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!line.starts_with(kKey)) continue;
    const std::string_view team = line.substr(kKey.size());
    if (team != "not set") return std::string(team);
  }
  return {};
}

std::string launchAgentText(std::string_view executable) {
  const std::string label(kHelperLabel);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>Label</key><string>" + label + "</string>\n"
         "\t<key>ProgramArguments</key><array><string>" + xmlText(executable) +
         "</string><string>--serve</string></array>\n"
         "\t<key>AssociatedBundleIdentifiers</key><array><string>" + label + "</string></array>\n"
         "\t<key>RunAtLoad</key><true/>\n"
         "\t<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n"
         "\t<key>ThrottleInterval</key><integer>30</integer>\n"
         "\t<key>ProcessType</key><string>Interactive</string>\n"
         "</dict>\n"
         "</plist>\n";
}

Expected<std::unique_ptr<LoginService>> appService() {
  if (const std::optional<Error>& failed = objc::frameworksErr()) return fail(*failed);
  objc::Id type = objc::getClass("SMAppService");
  if (type == nullptr) return fail("SMAppService needs macOS 13 or later");
  objc::Id service = objc::send(type, objc::sel("agentServiceWithPlistName:"),
                                objc::nsString(std::string(kHelperLabel) + ".plist"));
  if (service == nullptr) return fail("no login item in the app");
  return std::make_unique<SMAppService>(service);
}

Expected<Registered> smRegister(LoginService& service) {
  // An enabled registration is made anew, so that it names this copy of the app.
  if (service.status() == LoginService::kEnabled) service.unregisterItem();
  if (Expected<void> made = service.registerItem(); !made) return fail(made.error());
  switch (service.status()) {
    case LoginService::kEnabled:
      return Registered::kEnabled;
    case LoginService::kRequiresApproval:
      service.openLoginItemsSettings();
      return Registered::kNeedsApproval;
    default:
      return fail("not registered");
  }
}

Registration registerLoginItem(App& app, const std::string& bundle) {
  const std::string target = serviceTarget(kHelperLabel);
  const std::string plist = legacyPlist(app);

  if (!teamID(*app.tools, bundle).empty()) {
    // The older kind of agent from an earlier run is taken out first, so the
    // two kinds never start two copies.
    bootOutHelper(app);
    std::error_code ignored;
    std::filesystem::remove(plist, ignored);
    Expected<std::unique_ptr<LoginService>> service = appService();
    Expected<Registered> registered = service ? smRegister(**service) : fail(service.error());
    if (registered && *registered == Registered::kEnabled) {
      app.log.print("Registered as a login item: it starts at each login.");
      return {true, std::nullopt};
    }
    if (registered) {
      app.log.print("Registered as a login item, but " + std::string(kApprovalNeeded) + ".");
      return {false, std::nullopt};
    }
    app.log.print("Login item: " + registered.error().text + ". A LaunchAgent instead.");
  }

  // launchd reads the list as the person's agent: readable by all, like
  // every list in that folder.
  makeFolders(std::filesystem::path(plist).parent_path().string(), 0755);
  if (Expected<void> written =
          writeFileWithMode(plist, launchAgentText(bundle + "/Contents/MacOS/Quillery Helper"), 0644);
      !written) {
    return {false, written.error()};
  }
  bootOutHelper(app);
  launchctl(app, {"enable", target});

  std::string lastFailure;
  std::string lastOutput;
  for (int attempt = 0; attempt < kBootstrapTries; ++attempt) {
    const Expected<ToolOutput> loaded =
        app.tools->run("/bin/launchctl", {"bootstrap", "gui/" + uid(), plist}, kToolDeadline, Streams::kBoth);
    if (loaded && loaded->status == 0) {
      app.log.print("Added a LaunchAgent: it starts at each login.");
      return {true, std::nullopt};
    }
    if (loaded) {
      lastFailure = loaded->status < 0 ? "stopped at its deadline" : "exit status " + std::to_string(loaded->status);
      lastOutput = loaded->out;
    } else {
      lastFailure = loaded.error().text;
      lastOutput.clear();
    }
    app.clock->sleepFor(kBootstrapPause);
  }
  return {false, Error{"launchctl bootstrap: " + lastFailure + " " + std::string(trimAsciiSpace(lastOutput))}};
}

void removeCLIService(App& app) {
  const std::filesystem::path home(app.env.Home);
  // Without a home folder the paths would count from the working folder,
  // where whatever they name is not the tool's.
  if (!home.is_absolute()) return;
  const std::filesystem::path plist = connectPlist(app);
  std::error_code error;
  // A link counts: the tool may have installed its list as one.
  if (!std::filesystem::exists(std::filesystem::symlink_status(plist, error))) return;
  launchctl(app, {"bootout", serviceTarget(kConnectLabel)});
  std::filesystem::remove(plist, error);
  std::filesystem::remove_all(connectFolder(app), error);
  app.log.print(
      "Took away the command line's background helper (npx quillery connect --install): this app does its work now.");
}

}  // namespace quillery::app
