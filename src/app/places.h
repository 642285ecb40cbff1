// Where the program keeps its files: every path it writes or takes away is
// made here. On a Mac under ~/Library; on a Linux desktop in the XDG base
// directories (data and pid file under $XDG_DATA_HOME, the log under
// $XDG_STATE_HOME, fontconfig's last list under $XDG_CACHE_HOME, the login
// item in $XDG_CONFIG_HOME/autostart). Each
// desktop (desktop.h) picks its own; those inside the data folder are the
// same on both.
#pragma once

#include <string>
#include <string_view>

#include "app/app.h"
#include "fonts/records.h"

namespace quillery::app {

// A Mac's.
//
// home/Library/Application Support/Quillery Helper; a relative path when
// there is no home folder.
std::string macDataFolder(const fonts::Env& env);
// home/Library/Logs/Quillery/Quillery Helper.log; relative without a home.
std::string macLogFile(const fonts::Env& env);
// ~/Library/LaunchAgents/<helper label>.plist
std::string legacyPlist(const App& app);
// The person's login keychain: home/Library/Keychains/login.keychain-db.
std::string keychain(const App& app);
// What the service's command-line tool installed for its background agent:
// ~/Library/LaunchAgents/<connect label>.plist and its folder
// ~/Library/Application Support/Quillery/helper.
std::string connectPlist(const App& app);
std::string connectFolder(const App& app);

// A Linux desktop's.
//
// The name of the program's own folders on Linux (data and log).
inline constexpr std::string_view kLinuxFolder = "quillery-helper";

// An XDG base directory: `variable`'s value when it is an absolute path (the
// specification has relative values ignored), else the home folder joined
// with `fallback`; a relative path when there is no home folder either.
std::string xdgBase(const fonts::Env& env, std::string_view variable, std::string_view fallback);

// $XDG_DATA_HOME/quillery-helper, by default ~/.local/share/quillery-helper.
std::string xdgDataFolder(const fonts::Env& env);
// $XDG_CACHE_HOME/quillery-helper, by default ~/.cache/quillery-helper.
std::string xdgCacheFolder(const fonts::Env& env);
// $XDG_STATE_HOME/quillery-helper/quillery-helper.log, by default under
// ~/.local/state.
std::string xdgLogFile(const fonts::Env& env);
// $XDG_CONFIG_HOME/autostart/app.quillery.helper.desktop, by default under
// ~/.config; a relative path when there is no home folder.
std::string autostartEntry(const App& app);

// Both desktops'.
//
// Where the log's one older copy goes: its path with ".1" added.
std::string olderLogPath(const std::string& path);

// data/helper.pid
std::string pidFile(const App& app);

// The name of the marker left by Not Now in the data folder, and its path.
inline constexpr std::string_view kDeclinedMarker = "https-declined";
std::string markerPath(const App& app);

struct CertFiles {
  std::string certificate;  // folder/https-certificate.pem
  std::string key;          // folder/https-key.pem
};
CertFiles certFiles(const std::string& folder);

// The mkdtemp template of the folder a new certificate is made in before it
// takes the place of the data folder's: data/new-certificate-XXXXXX.
std::string newCertificateTemplate(const App& app);

}  // namespace quillery::app
