// The font folders of each system and the walk through them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fonts/records.h"

namespace quillery::fonts {

// The existing font folders of env's system, in the order they are walked from.
std::vector<std::string> FontFolders(const Env& env);

std::string windowsDir(const Env& env);    // WINDIR, SystemRoot or C:\Windows
std::string localAppData(const Env& env);  // LOCALAPPDATA or Home\AppData\Local
std::string adobeFolder(const Env& env);   // Adobe Fonts' folder; empty on Linux

// True when `path` is non-empty and a status query on it (following links) succeeds.
bool exists(const std::string& path);

// Decides whether the walk enters `path`, a subfolder of a folder of `depth`.
using EnterTest = std::function<bool(const std::string& path, int depth)>;

struct Walked {
  std::vector<std::string> files;
  // Folders not listed, and entries not looked at, for want of descriptors
  // or memory: `files` then holds less than there is. A folder that cannot
  // be listed for a lasting reason (no permission) is passed over uncounted.
  std::int64_t unread = 0;
};

// The regular files below `roots`, depth first, the last root first; see folders.cpp.
Walked walk(const std::vector<std::string>& roots, int maxDepth, std::size_t limit, const EnterTest& enter);

// The enter test of the folder walk: keeps out of macOS's non-font assets.
bool macAssets(const std::string& path, int depth);

}  // namespace quillery::fonts
