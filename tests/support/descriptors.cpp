#include "support/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace quillery::testing {

namespace {

int highestOpen() {
  int highest = 2;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

}  // namespace

ScarceDescriptors::ScarceDescriptors(std::size_t spare) {
  if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
  rlimit low = saved_;
  low.rlim_cur = static_cast<rlim_t>(highestOpen() + 1 + 32);
  if (low.rlim_cur > saved_.rlim_cur) throw std::runtime_error("the descriptor limit is too low already");
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) throw std::runtime_error("setrlimit failed");
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  release(spare);
}

ScarceDescriptors::~ScarceDescriptors() {
  release(held_.size());
  ::setrlimit(RLIMIT_NOFILE, &saved_);
}

void ScarceDescriptors::release(std::size_t count) {
  for (; count > 0 && !held_.empty(); --count) {
    ::close(held_.back());
    held_.pop_back();
  }
}

}  // namespace quillery::testing
