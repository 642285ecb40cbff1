#include "fonts/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

namespace quillery::fonts {

void backOff(int attempt) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1 << std::min(attempt - 1, 7)));
}

std::size_t descriptorsAllowed() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t freeDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  // /dev/fd lists the open descriptors on Linux and macOS, the listing's own among them.
  DIR* listing = ::opendir("/dev/fd");
  if (listing == nullptr) return outOfDescriptors(errno) ? 0 : soft;
  std::size_t open = 0;
  while (dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') ++open;
  }
  ::closedir(listing);
  open = open > 0 ? open - 1 : 0;
  return soft > open ? soft - open : 0;
}

}  // namespace quillery::fonts
