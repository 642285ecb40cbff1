// The platform layer on Linux (and any system but macOS and Windows).
#include <limits.h>
#include <unistd.h>

#include "app/platform.h"

namespace quillery::app {

std::string_view osName() { return "linux"; }

std::string executablePath() {
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  // A full buffer may be a cut path; better none than a wrong one.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

void openURL(const ToolRunner& tools, const std::string& address) {
  tools.startDetached("/usr/bin/xdg-open", {address});
}

}  // namespace quillery::app
