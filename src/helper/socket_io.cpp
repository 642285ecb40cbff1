// The socket calls that every system makes the same way.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>

#include "helper/socket_io.h"

namespace quillery::helper::io {

namespace {

// The most a body read takes at once: many packets, yet small enough for
// every I/O thread to keep one.
constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

bool bytesWaiting(int socket) {
  int waiting = 0;
  return ::ioctl(socket, FIONREAD, &waiting) == 0 && waiting > 0;
}

Sent copyFileSome(int socket, int file, std::int64_t& offset, std::uint64_t count) {
  // Bytes read but not taken by the socket are read again next time: no
  // state outlives the call.
  thread_local std::array<char, kChunk> buffer;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
  ssize_t got = 0;
  do {
    got = ::pread(file, buffer.data(), want, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return Sent::ended;  // a read error, or the file ends before `count`
  // What was read goes out while the socket takes it: once the socket is
  // full, the caller waits for room before the next read instead of reading
  // a piece that the socket would refuse.
  const auto read = static_cast<std::size_t>(got);
  std::size_t put = 0;
  while (put < read) {
    const ssize_t n = ::write(socket, buffer.data() + put, read - put);
    if (n > 0) {
      put += static_cast<std::size_t>(n);
      offset += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::wouldBlock;
    return Sent::ended;
  }
  return Sent::some;
}

}  // namespace quillery::helper::io
