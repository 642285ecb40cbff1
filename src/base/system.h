// The few calls of the program's own processes, descriptors and threads that
// Linux offers in a form of its own: system_linux.cpp has Linux's,
// system_portable.cpp the POSIX forms (with macOS's where it has a better
// one). CMake builds one of the two.
#pragma once

#include <spawn.h>

#include <cstdint>
#include <string>

namespace quillery {

// A pipe whose ends are both close-on-exec.
bool pipeCloseOnExec(int ends[2]);

// Closes every descriptor from 3 up to `limit` in a forked child
// (async-signal-safe).
void closeDescriptorsAbove2(int limit);

// Makes a spawned child start with no descriptors but those the file actions
// name, where the system can (a flag added to `flags`, or an action added);
// false when an action could not be added.
bool spawnClosesTheRest(posix_spawn_file_actions_t* actions, short* flags);

// Whether this process runs one thread only (false where it cannot tell).
bool singleThreaded();

// Puts the calling thread below the ordinary threads of the system.
void yieldToOthers();

// What a file's status tells of its content: the file (device and inode),
// its size and its modification and change times, in nanoseconds since 1970.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// How far before a moment a file's times may fall though it was changed
// after it: a file system's clock may lag the wall clock by a tick, and FAT
// keeps modification times to two seconds. A stamp is taken as settled, as
// telling every change, only when its times are older than this before.
inline constexpr std::int64_t kStampSlack = 3'000'000'000;

// The stamp of the file `path` leads to, links followed; false when there is
// none, with errno saying why.
bool fileStamp(const std::string& path, FileStamp& stamp);
// The same of the open file `fd`, and whether it is a regular file.
bool fileStampOf(int fd, FileStamp& stamp, bool* regular = nullptr);

// Hands the memory the allocator holds free back to the system, where the
// allocator keeps it otherwise (glibc's arenas, one per thread that
// allocated); called after a large structure went.
void returnFreedMemory();

// The wall clock, in nanoseconds since 1970.
std::int64_t wallClockNanos();

}  // namespace quillery
