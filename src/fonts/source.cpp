#include "fonts/source.h"

#include <algorithm>
#include <utility>

#include <re2/re2.h>

#include "base/text.h"
#include "fonts/families.h"
#include "fonts/folders.h"

namespace quillery::fonts {

namespace {

using Source = std::pair<std::string, std::string>;

// The path patterns, compiled once on first use.
struct PathPatterns {
  RE2 liveType{"(?i)[\\\\/]Adobe[\\\\/]CoreSync[\\\\/]plugins[\\\\/]livetype[\\\\/]"};  // Adobe Fonts
  RE2 assets{"^/System/Library/Assets(V2)?/"};  // a macOS font downloaded on demand
  RE2 app{"/([^/]+)\\.app/"};                   // a font inside an application bundle
};

const PathPatterns& pathPatterns() {
  static const PathPatterns compiled;
  return compiled;
}

// The home folder without trailing "/". Empty when there is no usable home:
// then no path counts as lying in it (with an empty home, "begins with home +
// /" would otherwise hold for every absolute path).
std::string_view homeOf(const Env& env) {
  std::string_view home = env.Home;
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  return home;
}

bool inHome(std::string_view path, std::string_view home, std::string_view rest) {
  return !home.empty() && path.starts_with(home) && path.substr(home.size()).starts_with(rest);
}

Source macSource(const std::string& path, std::string_view home) {
  if (RE2::PartialMatch(path, pathPatterns().assets)) return {"optional", "macOS, downloaded"};
  if (path.starts_with("/System/")) return {"system", "macOS"};
  if (inHome(path, home, "/Library/Fonts/")) return {"own", "Installed by you"};
  if (path.starts_with("/Library/Fonts/")) return {"own", "Installed for all users"};
  std::string app;
  if (!RE2::PartialMatch(path, pathPatterns().app, &app)) app.clear();
  if (app.empty()) app = appIn(path, "/Library/Application Support/");
  if (app.empty()) app = appIn(path, "/Library/Containers/");
  if (!app.empty()) return {"own", "From " + app};
  if (inHome(path, home, "/")) return {"own", "Another folder of yours"};
  return {"own", "Another folder"};
}

// Windows compares paths without regard to case, in Unicode, and takes "/"
// for "\" as well; the folder variables never end in a separator that counts.
std::string windowsForm(std::string_view path) {
  std::string out = unicodeLower(std::string(path));
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string windowsFolder(const std::string& folder) {
  std::string out = windowsForm(folder);
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

bool listHas(const std::vector<std::string>& list, const std::string& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

Source windowsSource(const std::string& path, const Env& env, const std::string& name,
                     const std::optional<OSLists>& lists) {
  std::string p = windowsForm(path);
  if (p.starts_with(windowsFolder(localAppData(env)) + "\\microsoft\\windows\\fonts\\")) {
    return {"own", "Installed by you"};
  }
  if (p.starts_with(windowsFolder(windowsDir(env)) + "\\fonts\\")) {
    const WindowsLists* windows = windowsOf(lists);
    if (windows == nullptr) return {"", "Windows Fonts folder"};
    std::string key = OSFontKey(name);
    if (listHas(windows->System, key)) return {"system", "Windows"};
    if (listHas(windows->Optional, key)) return {"optional", "Windows, optional"};
    return {"own", "Installed for all users"};
  }
  // Application folders keep their names' own case and separators.
  for (std::string_view marker :
       {"\\AppData\\Roaming\\", "\\AppData\\Local\\", "\\Program Files\\", "\\Program Files (x86)\\"}) {
    std::string app = appIn(path, marker);
    if (!app.empty()) return {"own", "From " + app};
  }
  return {"own", "Another folder"};
}

Source linuxSource(const std::string& path, std::string_view home) {
  if (inHome(path, home, "/.local/share/fonts/")) return {"own", "Installed by you"};
  if (inHome(path, home, "/.fonts/")) return {"own", "Installed by you"};
  if (path.starts_with("/usr/local/share/fonts/")) return {"own", "Installed for all users"};
  if (path.starts_with("/usr/share/fonts/")) return {"system", "Linux packages"};
  if (inHome(path, home, "/")) return {"own", "Another folder of yours"};
  return {"own", "Another folder"};
}

}  // namespace

std::string appIn(std::string_view path, std::string_view marker) {
  std::size_t at = path.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = path.substr(at + marker.size());
  return std::string(rest.substr(0, rest.find_first_of("/\\")));
}

std::pair<std::string, std::string> SourceOf(const std::string& path, const Env& env, const std::string& name,
                                             const std::optional<OSLists>& lists) {
  // Adobe Fonts activates fonts from its own folder on every system.
  if (RE2::PartialMatch(path, pathPatterns().liveType)) return {"own", "Adobe Fonts"};
  if (env.OS == "macos") return macSource(path, homeOf(env));
  if (env.OS == "windows") return windowsSource(path, env, name, lists);
  return linuxSource(path, homeOf(env));
}

}  // namespace quillery::fonts
