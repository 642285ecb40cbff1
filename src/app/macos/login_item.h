// The login item that starts the background copy (--serve) at every login:
// the bundle's own launch agent registered with the service-management
// framework when a developer team signed the app, otherwise a LaunchAgent
// property list in ~/Library/LaunchAgents loaded with launchctl.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/app.h"
#include "app/desktop.h"
#include "app/places.h"
#include "base/error.h"
#include "base/process.h"

namespace quillery::app {

// The real user ID as decimal text.
std::string uid();

// `text` with "&", "<", ">" and '"' written as XML entities; nothing else
// changes (an apostrophe stays).
std::string xmlText(std::string_view text);

// The developer team that signed the bundle, from codesign's description;
// empty for an unsigned app, one signed without a team ("not set"), or when
// codesign cannot run.
std::string teamID(const ToolRunner& tools, const std::string& bundle);

// The LaunchAgent property list that starts `executable` with --serve.
std::string launchAgentText(std::string_view executable);

// The service-management registration of the bundle's launch agent.
class LoginService {
 public:
  // The framework's status values.
  static constexpr long kEnabled = 1;
  static constexpr long kRequiresApproval = 2;

  virtual ~LoginService() = default;
  virtual long status() = 0;
  // Fails with the system's description of why, or "failed".
  virtual Expected<void> registerItem() = 0;
  virtual void unregisterItem() = 0;
  // Opens System Settings at General > Login Items.
  virtual void openLoginItemsSettings() = 0;
};

// The app's registration, or why there is none: the frameworks' load failure,
// "SMAppService needs macOS 13 or later" or "no login item in the app".
Expected<std::unique_ptr<LoginService>> appService();

// The text logged when the item is registered but waits for the person.
inline constexpr std::string_view kApprovalNeeded =
    "macOS asks the person to allow it in System Settings \u203a General \u203a Login Items";

enum class Registered { kEnabled, kNeedsApproval };

// Registers the item anew (an enabled one is unregistered first). kEnabled
// when it is enabled; kNeedsApproval, after opening System Settings, when it
// waits for the person's approval; otherwise the reason ("not registered",
// the system's description or "failed").
Expected<Registered> smRegister(LoginService& service);

// Makes sure a background copy starts at every login; `registered` tells
// whether it is expected to answer now. Fails only when the LaunchAgent's
// file (legacyPlist in places.h) cannot be written or launchctl refused it
// ten times.
Registration registerLoginItem(App& app, const std::string& bundle);

// launchctl bootout of the helper's service; the result is ignored (nothing
// may be loaded).
void bootOutHelper(const App& app);

// Takes away the background agent that the service's command-line tool used
// to install, when its property list exists. Nothing without a home folder.
void removeCLIService(App& app);

}  // namespace quillery::app
