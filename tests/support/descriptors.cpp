#include "support/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace quillery::testing {

namespace {

int highestOpen() {
  const std::vector<int> open = openDescriptors();
  return open.empty() ? 2 : std::max(2, open.back());
}

}  // namespace

std::vector<int> openDescriptors() {
  std::vector<int> open;
  DIR* dir = ::opendir("/dev/fd");
  if (dir == nullptr) return open;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) open.push_back(fd);
  }
  ::closedir(dir);
  std::sort(open.begin(), open.end());
  return open;
}

std::string linkOf(int fd) {
#if defined(__linux__)
  char target[4096];
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
#else
  (void)fd;
  return {};
#endif
}

bool isSocket(int fd) {
#if defined(__linux__)
  return linkOf(fd).starts_with("socket:");
#else
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
#endif
}

std::vector<int> answerFiles() {
  std::vector<int> files;
  for (const int fd : openDescriptors()) {
#if defined(__linux__)
    if (linkOf(fd).find("quillery-answer") != std::string::npos) files.push_back(fd);
#else
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 0) files.push_back(fd);
#endif
  }
  return files;
}

bool isUnlinked(int fd) {
#if defined(__linux__)
  return linkOf(fd).ends_with(" (deleted)");
#else
  struct stat status {};
  return ::fstat(fd, &status) == 0 && status.st_nlink == 0;
#endif
}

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
