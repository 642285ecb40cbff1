// The platform layer on macOS.
#include <mach-o/dyld.h>

#include <cstdint>
#include <cstring>

#include "app/platform.h"

namespace quillery::app {

std::string_view osName() { return "macos"; }

std::string executablePath() {
  // The path the program was started by, relative when it was started so.
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  if (size == 0) return {};
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
  path.resize(std::strlen(path.c_str()));
  return path;
}

void openURL(const ToolRunner& tools, const std::string& address) {
  tools.startDetached("/usr/bin/open", {address});
}

}  // namespace quillery::app
