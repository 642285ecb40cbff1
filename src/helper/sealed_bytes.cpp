#include "helper/sealed_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include "helper/sealed_file.h"

namespace quillery::helper {

std::shared_ptr<const SealedBytes> SealedBytes::of(std::string bytes) {
  std::shared_ptr<SealedBytes> sealed(new SealedBytes());
  if (!bytes.empty()) {
    Fd file = sealedFile(bytes);
    void* map = file.get() < 0 ? MAP_FAILED : ::mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, file.get(), 0);
    if (map != MAP_FAILED) {
      sealed->fd_ = file.release();
      sealed->map_ = map;
      sealed->view_ = {static_cast<const char*>(map), bytes.size()};
      return sealed;
    }
  }
  sealed->held_ = std::move(bytes);
  sealed->view_ = sealed->held_;
  return sealed;
}

SealedBytes::~SealedBytes() {
  if (map_ != nullptr) ::munmap(map_, view_.size());
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quillery::helper
