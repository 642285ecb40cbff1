// Bytes made once and served many times (the catalogue answer), kept in a
// file that cannot change (see sealed_file.h): plain connections get them
// from the file (sendfile(2) on Linux), and everything else reads them
// through a read-only mapping of the same pages.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quillery::helper {

class SealedBytes {
 public:
  // Never fails: without a sealed file the bytes are held as they are.
  static std::shared_ptr<const SealedBytes> of(std::string bytes);
  ~SealedBytes();
  SealedBytes(const SealedBytes&) = delete;
  SealedBytes& operator=(const SealedBytes&) = delete;

  std::string_view view() const { return view_; }
  // The sealed file, or -1 when the bytes live in `held_` only.
  int fd() const { return fd_; }

 private:
  SealedBytes() = default;

  int fd_ = -1;
  void* map_ = nullptr;
  std::string held_;
  std::string_view view_;
};

}  // namespace quillery::helper
