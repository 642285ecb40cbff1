// The POSIX forms of the server's socket calls, which macOS has too: flags
// set with fcntl after socket and accept, and file bodies copied through a
// buffer with pread and write. macOS's own sendfile(2) takes other arguments
// than Linux's and is not used. Nothing holds packets back: TCP_NOPUSH, the
// nearest switch, holds data until the socket closes or its send buffer
// fills (macOS's tcp(4)), and nothing says that clearing it sends what it
// held, which would leave an answer's last bytes waiting.
#include "helper/socket_io.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>

namespace quillery::helper::io {

namespace {

// Close-on-exec and, when asked, non-blocking; closes `fd` and gives -1 when
// either cannot be set. (A tool started on another thread between the
// socket call and this one can inherit the descriptor: the tool runner
// closes every descriptor but the standard ones in its children.)
int withFlags(int fd, bool nonBlocking) {
  if (fd < 0) return fd;
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
      (nonBlocking && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// The most a body read takes at once: many packets, yet small enough for
// every I/O thread to keep one.
constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

int tcpSocket() { return withFlags(::socket(AF_INET, SOCK_STREAM, 0), false); }

int acceptConnection(int listener) { return withFlags(::accept(listener, nullptr, nullptr), true); }

void holdPackets(int, bool) {}

Sent sendFileSome(int socket, int file, std::int64_t& offset, std::uint64_t count) {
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
