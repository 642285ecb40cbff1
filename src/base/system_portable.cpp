#include "base/system.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <pthread/qos.h>
#endif

namespace quillery {

// No pipe2: a fork on another thread between the two calls could inherit
// the ends for a moment, which the caller's deadline still bounds.
bool pipeCloseOnExec(int ends[2]) {
  if (::pipe(ends) != 0) return false;
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  return true;
}

void closeDescriptorsAbove2(int limit) {
  for (int fd = 3; fd < limit; ++fd) ::close(fd);
}

bool spawnClosesTheRest(posix_spawn_file_actions_t* /*actions*/, short* flags) {
#if defined(__APPLE__)
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  (void)flags;  // what the spawn inherits is close-on-exec, but for a race
#endif
  return true;
}

// macOS: the utility class, below the user-initiated threads. Elsewhere
// POSIX has no per-thread priority below the ordinary one: nothing.
bool singleThreaded() { return false; }

void yieldToOthers() {
#if defined(__APPLE__)
  (void)::pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
#endif
}

namespace {

std::int64_t nanos(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

FileStamp stampOf(const struct stat& status) {
#if defined(__APPLE__)
  const timespec& modified = status.st_mtimespec;
  const timespec& changed = status.st_ctimespec;
#else
  const timespec& modified = status.st_mtim;
  const timespec& changed = status.st_ctim;
#endif
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::int64_t>(status.st_size), nanos(modified), nanos(changed)};
}

}  // namespace

bool fileStamp(const std::string& path, FileStamp& stamp) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  stamp = stampOf(status);
  return true;
}

bool fileStampOf(int fd, FileStamp& stamp, bool* regular) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  stamp = stampOf(status);
  if (regular != nullptr) *regular = S_ISREG(status.st_mode);
  return true;
}

// The allocators this form is built with (macOS's, and glibc's when forced
// here) are left to give memory back on their own.
void returnFreedMemory() {}

std::int64_t wallClockNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanos(now);
}

}  // namespace quillery
