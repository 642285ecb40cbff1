#include "fonts/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "fonts/descriptors.h"

namespace quillery::fonts {
namespace {

// Joins `parts` with `separator`, dropping empty and "." parts and doubled
// separators. Both slashes count as separators on Windows. A leading
// separator stays, and on Windows a leading pair too (a UNC share, \\host\share).
std::string joinWith(char separator, std::initializer_list<std::string_view> parts) {
  auto isSeparator = [separator](char c) { return c == separator || (separator == '\\' && c == '/'); };
  std::string out;
  bool first = true;
  for (std::string_view part : parts) {
    std::size_t at = 0;
    if (first && !part.empty() && isSeparator(part[0])) {
      out += separator;
      if (separator == '\\' && part.size() > 1 && isSeparator(part[1])) out += separator;
    }
    if (!part.empty()) first = false;
    while (at < part.size()) {
      std::size_t end = at;
      while (end < part.size() && !isSeparator(part[end])) ++end;
      std::string_view piece = part.substr(at, end - at);
      if (!piece.empty() && piece != ".") {
        if (!out.empty() && !isSeparator(out.back())) out += separator;
        out += piece;
      }
      at = end + 1;
    }
  }
  return out;
}

// `parts` joined onto `base`, or nothing when `base` is not known: a
// candidate made relative would be looked for in the working folder.
std::string joinOnto(const std::string& base, char separator, std::initializer_list<std::string_view> parts) {
  if (base.empty()) return {};
  std::string path = base;
  for (std::string_view part : parts) path = joinWith(separator, {path, part});
  return path;
}

// A folder below the home folder, or nothing when the home folder is not known.
std::string underHome(const Env& env, char separator, std::initializer_list<std::string_view> parts) {
  return joinOnto(env.Home, separator, parts);
}

// Windows paths are built with Windows' separator whatever system this runs
// on, so that the catalogue can be exercised with any Env.
std::string windowsJoin(const std::string& base, std::initializer_list<std::string_view> parts) {
  return joinOnto(base, '\\', parts);
}

struct Pending {
  std::string path;  // as found: links in it are not resolved
  int d;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// One entry of a folder's listing: its name, kept in the listing's one
// buffer of names (each followed by a NUL), and the type the listing gave.
struct Entry {
  std::size_t at;
  std::size_t size;
  unsigned char type;
};

// A folder as the file system knows it, however it was reached.
struct FolderID {
  dev_t device;
  ino_t inode;
  friend bool operator==(const FolderID&, const FolderID&) = default;
};

struct FolderIDHash {
  std::size_t operator()(const FolderID& id) const noexcept {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.inode) * 0x9E3779B97F4A7C15ull ^
                                      static_cast<std::uint64_t>(id.device));
  }
};

}  // namespace

std::string windowsDir(const Env& env) {
  std::string dir = env.get({"WINDIR", "SystemRoot"});
  return dir.empty() ? "C:\\Windows" : dir;
}

std::string localAppData(const Env& env) {
  std::string dir = env.get({"LOCALAPPDATA"});
  return dir.empty() ? underHome(env, '\\', {"AppData", "Local"}) : dir;
}

std::string adobeFolder(const Env& env) {
  if (env.OS == "macos") {
    return underHome(env, '/', {"Library/Application Support/Adobe/CoreSync/plugins/livetype"});
  }
  if (env.OS == "windows") {
    std::string roaming = env.get({"APPDATA"});
    if (roaming.empty()) roaming = underHome(env, '\\', {"AppData", "Roaming"});
    return windowsJoin(roaming, {"Adobe", "CoreSync", "plugins", "livetype"});
  }
  return {};
}

bool exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> FontFolders(const Env& env) {
  std::vector<std::string> candidates;
  if (env.OS == "macos") {
    candidates = {"/System/Library/Fonts", "/System/Library/AssetsV2", "/Library/Fonts",
                  underHome(env, '/', {"Library/Fonts"}), adobeFolder(env)};
  } else if (env.OS == "windows") {
    candidates = {windowsJoin(windowsDir(env), {"Fonts"}),
                  windowsJoin(localAppData(env), {"Microsoft", "Windows", "Fonts"}), adobeFolder(env)};
  } else {
    candidates = {"/usr/share/fonts", "/usr/local/share/fonts", underHome(env, '/', {".local/share/fonts"}),
                  underHome(env, '/', {".fonts"})};
  }
  std::erase_if(candidates, [](const std::string& path) { return !exists(path); });
  return candidates;
}

// Depth first from a stack, so the last root and, inside a folder, the
// last-named subfolder come first. A folder reachable by several paths (a
// link to a folder already walked, a link loop) is listed once, under the
// first path taken from the stack. The limit is looked at before each folder,
// so the result may pass it by the files of the last folder listed.
Walked walk(const std::vector<std::string>& roots, int maxDepth, std::size_t limit, const EnterTest& enter) {
  Walked walked;
  std::vector<std::string>& files = walked.files;
  std::vector<Pending> stack;
  // Cleaned as a path join would, so that every path below a root is the
  // root joined with the names on the way.
  for (const std::string& root : roots) stack.push_back({joinWith('/', {root}), 0});
  std::unordered_set<FolderID, FolderIDHash> visited;
  std::string names;  // the current folder's entry names, back to back
  std::vector<Entry> entries;

  while (!stack.empty() && files.size() < limit) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    DirHandle dir(openRetrying([&folder] { return ::opendir(folder.path.c_str()); }, nullptr, backOff));
    if (!dir) {
      if (shortOfResources(errno)) ++walked.unread;
      continue;
    }
    // The open folder's identity rather than its path with every link
    // resolved: one status query instead of one per part of the path.
    struct stat self;
    if (::fstat(::dirfd(dir.get()), &self) != 0) {
      if (shortOfResources(errno)) ++walked.unread;
      continue;
    }
    if (!visited.insert(FolderID{self.st_dev, self.st_ino}).second) continue;

    names.clear();
    entries.clear();
    while (dirent* entry = ::readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({names.size(), name.size(), entry->d_type});
      names += name;
      names.push_back('\0');  // for the status queries below
    }
    auto nameOf = [&names](const Entry& entry) { return std::string_view(names).substr(entry.at, entry.size); };
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) { return nameOf(a) < nameOf(b); });

    // Entries are looked at relative to the open folder: no path lookups for
    // the common case, where the listing's type already tells.
    int dirFd = ::dirfd(dir.get());
    std::string prefix = folder.path;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    for (const Entry& entry : entries) {
      bool isFolder = false;
      bool isFile = false;
      unsigned char type = entry.type;
      struct stat st;
      // A status query fails for lack of kernel memory, or because the
      // entry went or its link dangles; only the first is a gap in the walk.
      auto query = [&](int flags) {
        if (::fstatat(dirFd, names.data() + entry.at, &st, flags) == 0) return true;
        if (shortOfResources(errno)) ++walked.unread;
        return false;
      };
      if (type == DT_UNKNOWN) {
        // Some file systems do not tell the type in the listing.
        if (!query(AT_SYMLINK_NOFOLLOW)) continue;
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_LNK) {
        if (!query(0)) continue;  // dangling
        isFolder = S_ISDIR(st.st_mode);
        isFile = S_ISREG(st.st_mode);
      } else {
        isFolder = type == DT_DIR;
        isFile = type == DT_REG;
      }
      if (!isFolder && !isFile) continue;
      std::string path;
      path.reserve(prefix.size() + entry.size);
      path += prefix;
      path += nameOf(entry);
      if (isFolder) {
        if (folder.d < maxDepth && (!enter || enter(path, folder.d))) stack.push_back({std::move(path), folder.d + 1});
      } else {
        files.push_back(std::move(path));
      }
    }
  }
  return walked;
}

bool macAssets(const std::string& path, int depth) {
  constexpr std::string_view kAssets = "/System/Library/AssetsV2/";
  if (depth != 0 || !path.starts_with(kAssets)) return true;
  return path.find("/com_apple_MobileAsset_Font") != std::string::npos;
}

}  // namespace quillery::fonts
