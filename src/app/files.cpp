#include "app/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/fd.h"

namespace quillery::app {

void makeFolders(const std::string& folder, mode_t mode) {
  const std::filesystem::path whole(folder);
  if (!whole.is_absolute()) return;
  std::filesystem::path path;
  for (const std::filesystem::path& part : whole) {
    path /= part;
    if (::mkdir(path.c_str(), mode) == 0) ::chmod(path.c_str(), mode);
  }
}

Expected<void> writePrivateFile(const std::string& path, std::string_view bytes) {
  return writeFileWithMode(path, bytes, 0600);
}

Expected<void> writeFileWithMode(const std::string& path, std::string_view bytes, mode_t mode) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, mode));
  if (file.get() < 0) return fail("could not write " + path + ": " + osError(errno).text);
  // An existing file keeps its mode on open; ours are never readable by others.
  if (::fchmod(file.get(), mode) != 0) return fail("could not write " + path + ": " + osError(errno).text);
  if (!writeAll(file.get(), bytes)) return fail("could not write " + path + ": " + osError(errno).text);
  if (const int error = file.close(); error != 0) return fail("could not write " + path + ": " + osError(error).text);
  return {};
}

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return std::nullopt;
  struct stat status {};
  // A pipe or device named like our file must not make a reader wait.
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return text;
    if (static_cast<std::size_t>(n) > limit - text.size()) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace quillery::app
