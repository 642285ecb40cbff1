// The temporary folder ($TMPDIR, else /tmp) gets a new file of mode 0600 for
// a moment: it is opened twice, once to write and once to read, unlinked,
// written whole, and the writing descriptor is closed. What is left is a
// read-only descriptor of a file no name leads to, so no descriptor of the
// program can write, truncate or map it writable.
#include "helper/sealed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace quillery::helper {

namespace {

std::string temporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  std::string path = folder != nullptr && folder[0] == '/' ? folder : "/tmp";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A new file of a random name in `folder`, opened to write; never one that
// was there (O_EXCL), nor a link someone put there (O_NOFOLLOW).
Fd newFile(const std::string& folder, std::string& path) {
  std::random_device random;
  constexpr int kTries = 16;
  for (int i = 0; i < kTries; ++i) {
    const std::uint64_t name = (std::uint64_t{random()} << 32) ^ random();
    path = folder + "/quillery-answer-" + std::to_string(name);
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() >= 0 || errno != EEXIST) return fd;
  }
  return {};
}

bool sameFile(int a, int b) {
  struct stat first{};
  struct stat second{};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

Fd sealedFile(std::string_view bytes) {
  std::string path;
  Fd writer = newFile(temporaryFolder(), path);
  if (writer.get() < 0) return {};
  Fd reader(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  ::unlink(path.c_str());
  // The folder may be shared: the name must still have led to our file.
  if (reader.get() < 0 || !sameFile(writer.get(), reader.get())) return {};
  if (!writeAll(writer.get(), bytes) || writer.close() != 0) return {};
  return reader;
}

}  // namespace quillery::helper
