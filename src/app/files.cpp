#include "app/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

void makeOwnFolder(const std::string& folder) {
  makeFolders(folder);
  if (!std::filesystem::path(folder).is_absolute()) return;
  // Opened as a folder without following a link, so the mode changes the
  // folder that was checked.
  const Fd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (opened.get() < 0 || ::fstat(opened.get(), &status) != 0) return;
  if (status.st_uid == ::geteuid() && (status.st_mode & 07777) != 0700) ::fchmod(opened.get(), 0700);
}

Expected<void> writePrivateFile(const std::string& path, std::string_view bytes) {
  return writeFileWithMode(path, bytes, 0600);
}

Expected<void> writeFileWithMode(const std::string& path, std::string_view bytes, mode_t mode, bool durable) {
  const auto failed = [&path](int error) { return fail("could not write " + path + ": " + osError(error).text); };
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    return fail("could not write " + path + ": it is not a plain file (a link, a folder or a device), left alone");
  }
  std::string temporary = path + ".XXXXXX";
  Fd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0) return failed(errno);
  const auto discard = [&](int error) {
    ::unlink(temporary.c_str());
    return failed(error);
  };
  // Ours are never readable by others, whatever the umask gave.
  if (::fchmod(file.get(), mode) != 0) return discard(errno);
  if (!writeAll(file.get(), bytes)) return discard(errno);
  // On disk before the name moves over: a crash leaves the old file or the
  // whole new one, never an empty one.
  if (durable && ::fsync(file.get()) != 0) return discard(errno);
  if (const int error = file.close(); error != 0) return discard(error);
  // rename replaces whatever name is there (a link planted since the check
  // included) and never writes through it.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return discard(errno);
  return {};
}

Expected<Fd> openOwnFile(const std::string& path, int flags, mode_t mode) {
  Fd file(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
  if (file.get() < 0) {
    const int error = errno;
    // O_NOFOLLOW fails with ELOOP for a link (EMLINK on some BSDs).
    if (error == ELOOP || error == EMLINK) return fail(path + " is a link: left alone");
    return fail("could not open " + path + ": " + osError(error).text);
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail("could not open " + path + ": " + osError(errno).text);
  if (!S_ISREG(status.st_mode)) return fail(path + " is not a plain file: left alone");
  if (status.st_nlink > 1) return fail(path + " has further names (a hard link): left alone");
  return file;
}

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return std::nullopt;
  return readSmallFrom(file.get(), limit);
}

std::optional<std::string> readSmallFrom(int fd, std::size_t limit) {
  struct stat status {};
  // A pipe or device named like our file must not make a reader wait.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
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
