// Linux's forms of the server's socket calls: the flags that accept4 and
// socket take, sendfile(2), which moves file pages to the socket without
// copying them through the program (for sealed files only; see
// socket_io.h), and TCP_CORK.
#include "helper/socket_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace quillery::helper::io {

int tcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int acceptConnection(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

std::chrono::milliseconds silentFor(int socket) {
  // The time since the last byte that came, which the kernel sets at the
  // connect: for a connection that has sent nothing, its age.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv) {
    return std::chrono::milliseconds(0);
  }
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

void holdPackets(int socket, bool on) {
  const int value = on ? 1 : 0;
  ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

Sent sendFileSome(int socket, int file, std::int64_t& offset, std::uint64_t count) {
  auto at = static_cast<off_t>(offset);
  while (true) {
    const ssize_t sent = ::sendfile(socket, file, &at, static_cast<std::size_t>(count));
    if (sent > 0) {
      offset = at;
      return Sent::some;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN) return Sent::wouldBlock;
    return Sent::ended;  // 0: the file ends before `count`
  }
}

}  // namespace quillery::helper::io
