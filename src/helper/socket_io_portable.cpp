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

}  // namespace

int tcpSocket() { return withFlags(::socket(AF_INET, SOCK_STREAM, 0), false); }

// macOS's TCP_CONNECTION_INFO tells no time since the last byte came: the
// connection counts as just connected.
std::chrono::milliseconds silentFor(int) { return std::chrono::milliseconds(0); }

int acceptConnection(int listener) { return withFlags(::accept(listener, nullptr, nullptr), true); }

void holdPackets(int, bool) {}

Sent sendFileSome(int socket, int file, std::int64_t& offset, std::uint64_t count) {
  return copyFileSome(socket, file, offset, count);
}

}  // namespace quillery::helper::io
