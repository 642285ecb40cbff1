#include "base/system.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace quillery {

bool pipeCloseOnExec(int ends[2]) { return ::pipe2(ends, O_CLOEXEC) == 0; }

void closeDescriptorsAbove2(int limit) {
  if (::close_range(3, ~0U, 0) == 0) return;  // kernels before 5.9 lack it
  for (int fd = 3; fd < limit; ++fd) ::close(fd);
}

bool spawnClosesTheRest(posix_spawn_file_actions_t* actions, short* /*flags*/) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return ::posix_spawn_file_actions_addclosefrom_np(actions, 3) == 0;
#else
  (void)actions;
  return true;  // what the spawn inherits is close-on-exec, but for a race
#endif
}

// The idle policy gives way to any other thread that wakes up.
bool singleThreaded() {
  // The twentieth field of /proc/self/stat, counted after the command name,
  // which is in parentheses and may hold spaces and parentheses itself.
  char buffer[1024];
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  const char* at = std::strrchr(buffer, ')');
  if (at == nullptr) return false;
  int field = 2;
  for (++at; *at != '\0' && field < 20; ++at) {
    if (*at == ' ') ++field;
  }
  return field == 20 && std::strncmp(at, "1 ", 2) == 0;
}

void yieldToOthers() {
  sched_param param{};  // 0, the only priority of the idle policy
  (void)::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param);
}

namespace {

std::int64_t nanos(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

}  // namespace

bool fileStamp(const std::string& path, FileStamp& stamp) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  stamp = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
           static_cast<std::int64_t>(status.st_size), nanos(status.st_mtim), nanos(status.st_ctim)};
  return true;
}

// glibc keeps what a thread freed in that thread's arena for its next
// allocations; the trim gives back every whole free page of every arena.
void returnFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

bool fileStampOf(int fd, FileStamp& stamp, bool* regular) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  stamp = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
           static_cast<std::int64_t>(status.st_size), nanos(status.st_mtim), nanos(status.st_ctim)};
  if (regular != nullptr) *regular = S_ISREG(status.st_mode);
  return true;
}

std::int64_t wallClockNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanos(now);
}

}  // namespace quillery
