// The socket calls that every system makes the same way.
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

Sent copyFileSome(int socket, int file, std::int64_t& offset, std::uint64_t count) {
  // Bytes read but not taken by the socket are read again next time: the
  // file's page cache makes that cheap, and no state outlives the call.
  thread_local std::array<char, kChunk> buffer;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
  ssize_t got = 0;
  do {
    got = ::pread(file, buffer.data(), want, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return Sent::ended;  // a read error, or the file ends before `count`
  while (true) {
    const ssize_t put = ::write(socket, buffer.data(), static_cast<std::size_t>(got));
    if (put > 0) {
      offset += put;
      return Sent::some;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::wouldBlock;
    return Sent::ended;
  }
}

}  // namespace quillery::helper::io
