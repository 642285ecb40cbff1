#include "helper/sealed_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace quillery::helper {

namespace {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::shared_ptr<const SealedBytes> SealedBytes::of(std::string bytes) {
  std::shared_ptr<SealedBytes> sealed(new SealedBytes());
  if (!bytes.empty()) {
    const int fd = memfd_create("quillery-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd >= 0) {
      void* map = MAP_FAILED;
      if (writeAll(fd, bytes) &&
          fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0) {
        map = mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
      }
      if (map != MAP_FAILED) {
        sealed->fd_ = fd;
        sealed->map_ = map;
        sealed->view_ = {static_cast<const char*>(map), bytes.size()};
        return sealed;
      }
      close(fd);
    }
  }
  sealed->held_ = std::move(bytes);
  sealed->view_ = sealed->held_;
  return sealed;
}

SealedBytes::~SealedBytes() {
  if (map_ != nullptr) munmap(map_, view_.size());
  if (fd_ >= 0) close(fd_);
}

}  // namespace quillery::helper
