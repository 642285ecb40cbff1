// Living within the process's file descriptors. The scan's readers hold one
// descriptor each while they read a file, the folder walk one while it lists
// a folder, and the server's sockets come and go beside them; an open that
// fails with EMFILE or ENFILE is a shortage that passes, not a verdict on the
// file, so it is tried again a few times before the caller is told. A scan
// that still could not open something counts it as unread (records.h).
#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>

namespace quillery::fonts {

// Tries of one open while descriptors are short, and the wait before each
// try after the first: 1 ms, doubling up to 128 ms (about 0.6 s in all).
inline constexpr int kOpenTries = 12;
using OpenWait = std::function<void(int attempt)>;  // attempt: 1 for the first wait
void backOff(int attempt);

inline bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }
// A failure that says nothing about the file or folder, only about the
// process or the system now: no descriptor or no kernel memory to spare.
inline bool shortOfResources(int error) { return outOfDescriptors(error) || error == ENOMEM; }

// Calls `open` (which sets errno when it gives `failed`) until it succeeds,
// fails for another reason or has failed kOpenTries times for lack of
// descriptors; errno is left as the last call set it.
template <class Open>
auto openRetrying(Open open, decltype(open()) failed, const OpenWait& wait) -> decltype(open()) {
  for (int attempt = 1;; ++attempt) {
    auto result = open();
    if (result != failed || !outOfDescriptors(errno) || attempt == kOpenTries) return result;
    const int error = errno;
    wait(attempt);
    errno = error;
  }
}

// Descriptors this process may still open: the soft limit less those open
// now (none when not even the count's own can be opened, the limit itself
// when they cannot be counted for another reason).
std::size_t freeDescriptors();
// The most descriptors this process may hold (its soft limit); the largest
// size_t when there is no limit.
std::size_t descriptorsAllowed();

}  // namespace quillery::fonts
