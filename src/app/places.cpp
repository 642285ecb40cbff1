#include "app/places.h"

#include <filesystem>

#include "base/constants.h"

namespace quillery::app {

namespace {

// `file` under the home folder; relative when there is no home folder.
std::string inHome(const fonts::Env& env, const std::filesystem::path& file) {
  if (env.Home.empty()) return file.string();
  return (std::filesystem::path(env.Home) / file).lexically_normal().string();
}

}  // namespace

std::string macDataFolder(const fonts::Env& env) { return inHome(env, "Library/Application Support/Quillery Helper"); }

std::string macLogFile(const fonts::Env& env) { return inHome(env, "Library/Logs/Quillery/Quillery Helper.log"); }

std::string legacyPlist(const App& app) {
  return (std::filesystem::path(app.env.Home) / "Library/LaunchAgents" / (std::string(kHelperLabel) + ".plist"))
      .string();
}

std::string keychain(const App& app) { return inHome(app.env, "Library/Keychains/login.keychain-db"); }

std::string connectPlist(const App& app) {
  return (std::filesystem::path(app.env.Home) / "Library/LaunchAgents" / (std::string(kConnectLabel) + ".plist"))
      .string();
}

std::string connectFolder(const App& app) {
  return (std::filesystem::path(app.env.Home) / "Library/Application Support/Quillery/helper").string();
}

std::string xdgBase(const fonts::Env& env, std::string_view variable, std::string_view fallback) {
  const std::string set = env.get({variable});
  if (!set.empty() && set.front() == '/') return std::filesystem::path(set).lexically_normal().string();
  if (env.Home.empty()) return std::string(fallback);
  return (std::filesystem::path(env.Home) / fallback).lexically_normal().string();
}

std::string xdgCacheFolder(const fonts::Env& env) {
  return (std::filesystem::path(xdgBase(env, "XDG_CACHE_HOME", ".cache")) / kLinuxFolder).string();
}

std::string xdgDataFolder(const fonts::Env& env) {
  return (std::filesystem::path(xdgBase(env, "XDG_DATA_HOME", ".local/share")) / kLinuxFolder).string();
}

std::string xdgLogFile(const fonts::Env& env) {
  return (std::filesystem::path(xdgBase(env, "XDG_STATE_HOME", ".local/state")) / kLinuxFolder /
          (std::string(kLinuxFolder) + ".log"))
      .string();
}

std::string autostartEntry(const App& app) {
  return (std::filesystem::path(xdgBase(app.env, "XDG_CONFIG_HOME", ".config")) / "autostart" /
          (std::string(kHelperLabel) + ".desktop"))
      .string();
}

std::string olderLogPath(const std::string& path) { return path + ".1"; }

std::string pidFile(const App& app) { return (std::filesystem::path(app.data) / "helper.pid").string(); }

std::string markerPath(const App& app) { return (std::filesystem::path(app.data) / kDeclinedMarker).string(); }

CertFiles certFiles(const std::string& folder) {
  const std::filesystem::path base(folder);
  return {(base / "https-certificate.pem").string(), (base / "https-key.pem").string()};
}

std::string newCertificateTemplate(const App& app) {
  return (std::filesystem::path(app.data) / "new-certificate-XXXXXX").string();
}

}  // namespace quillery::app
