// What differs between the systems the shell is built for. One source file
// per system (platform_linux.cpp, platform_macos.cpp), chosen at build time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillery::app {

// "macos", "windows" or "linux": the system the program was built for.
std::string_view osName();

// The running executable's path as the system reports it; may be relative
// (counting from the working folder at start) or empty when unknown.
std::string executablePath();

// Starts `program` (an absolute path, never a shell) with `args` and returns
// at once. The program runs detached with its standard streams on /dev/null;
// nothing waits for it and nothing is left to reap. Failures are ignored.
void startDetached(const std::string& program, const std::vector<std::string>& args);

// Opens `address` in the person's browser (/usr/bin/open on a Mac,
// /usr/bin/xdg-open elsewhere); returns at once and ignores every failure.
void openURL(const std::string& address);

}  // namespace quillery::app
