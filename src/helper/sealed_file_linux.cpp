#include "helper/sealed_file.h"

#include <fcntl.h>
#include <sys/mman.h>

namespace quillery::helper {

Fd sealedFile(std::string_view bytes) {
  Fd fd(::memfd_create("quillery-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0) return {};
  if (!writeAll(fd.get(), bytes)) return {};
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return {};
  return fd;
}

}  // namespace quillery::helper
