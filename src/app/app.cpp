#include "app/app.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "app/desktop.h"
#include "app/platform.h"

extern char** environ;

namespace quillery::app {

namespace {

std::string currentFolder() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::current_path(error);
  return error ? std::string{} : folder.string();
}

// The working folder when the program started: a relative executable path
// counts from there, whatever the program did with its folder since.
const std::string kStartFolder = currentFolder();

}  // namespace

fonts::Env environmentOf(std::string os, const char* const* entries) {
  fonts::Env env;
  env.OS = std::move(os);
  for (; entries != nullptr && *entries != nullptr; ++entries) {
    const std::string_view entry = *entries;
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    env.Vars.insert_or_assign(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
  }
  if (auto home = env.Vars.find("HOME"); home != env.Vars.end()) env.Home = home->second;
  return env;
}

fonts::Env environment() { return environmentOf(std::string(osName()), environ); }

std::string dataDir(const fonts::Env& env) { return desktopFor(env).dataFolder(env); }

std::string siteOf(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return std::string(origin);
}

std::string fontsPage(std::string_view site) { return std::string(site) + "/app/fonts/"; }

App appOf(const Options& options, fonts::Env env, const ToolRunner& tools) {
  App app;
  app.site = siteOf(options.origin);
  app.origins.assign(kBuiltInOrigins.begin(), kBuiltInOrigins.end());
  // A site equal to the www. origin stands in the list twice; the origin
  // check only asks whether an origin is in the list.
  if (app.site != kBuiltInOrigins[0]) app.origins.push_back(app.site);
  for (const std::string& origin : options.allowOrigins.values()) app.origins.push_back(origin);
  if (options.port != 0) {
    app.ports = {static_cast<int>(options.port)};  // the option reader keeps it within 1-65535
  } else {
    app.ports.assign(kHttpPorts.begin(), kHttpPorts.end());
  }
  app.env = std::move(env);
  app.data = dataDir(app.env);
  app.quiet = options.quiet;
  app.tools = &tools;
  return app;
}

std::string bundleOf(std::string_view executable, std::string_view workingFolder) {
  if (executable.empty()) return {};
  std::filesystem::path path;
  if (executable.front() == '/') {
    path = executable;
  } else {
    if (workingFolder.empty()) return {};
    if (executable.starts_with("./")) executable.remove_prefix(2);
    path = std::filesystem::path(workingFolder) / executable;
  }
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(path, error);
  path = error ? path.lexically_normal() : resolved;

  const std::filesystem::path macOS = path.parent_path();
  const std::filesystem::path contents = macOS.parent_path();
  const std::filesystem::path bundle = contents.parent_path();
  if (macOS.filename() == "MacOS" && contents.filename() == "Contents" && bundle.string().ends_with(".app")) {
    return bundle.string();
  }
  return {};
}

std::string bundlePath() { return bundleOf(executablePath(), kStartFolder); }

}  // namespace quillery::app
