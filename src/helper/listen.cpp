#include "helper/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "helper/socket_io.h"

namespace quillery::helper {

namespace {

// The listening socket on 127.0.0.1:port and the port it got, or nothing.
std::optional<Listener> openLoopback(int port) {
  const int fd = io::tcpSocket();
  if (fd < 0) return std::nullopt;
  Listener listener(fd, 0);
  // Lets a restarted copy take its port while connections of the last one
  // linger in TIME_WAIT; a port someone listens on still refuses.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  if (listen(fd, SOMAXCONN) != 0) return std::nullopt;
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return Listener(listener.release(), ntohs(address.sin_port));
}

}  // namespace

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    port_ = other.port_;
    other.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

int Listener::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Listened Listen(std::span<const int> ports, std::chrono::milliseconds probeLimit) {
  Listened out;
  for (const int port : ports) {
    if (port < 0 || port > 65535) continue;
    if (std::optional<Listener> listener = openLoopback(port)) {
      out.port = listener->port();
      out.listener = std::move(listener);
      return out;
    }
    if (std::optional<Hello> hello = HelloAt(port, probeLimit)) {
      out.hello = std::move(hello);
      return out;
    }
  }
  out.error = Error{"ports taken by other programs"};
  return out;
}

}  // namespace quillery::helper
