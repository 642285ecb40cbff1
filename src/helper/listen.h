// Listeners on the IPv4 loopback address, opened before they are served.
#pragma once

#include <chrono>
#include <optional>
#include <span>

#include "base/error.h"
#include "helper/hello.h"

namespace quillery::helper {

// An open, listening socket (close-on-exec); closed when dropped.
class Listener {
 public:
  Listener(int fd, int port) : fd_(fd), port_(port) {}
  Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int port() const { return port_; }
  // Hands the socket over; the listener no longer closes it.
  int release();

 private:
  int fd_;
  int port_;
};

// Exactly one holds: `listener` (with `port`), `hello`, or `error`.
struct Listened {
  std::optional<Listener> listener;
  int port = 0;
  std::optional<Hello> hello;
  std::optional<Error> error;
};

inline constexpr std::chrono::milliseconds kListenProbeLimit{2000};

// Opens 127.0.0.1 on the first port of `ports` that is free. A port that
// cannot be opened is probed with HelloAt(port, probeLimit): a copy of this
// program there ends the search with its hello. Port 0 opens any free port.
// With every port taken by other programs: "ports taken by other programs".
Listened Listen(std::span<const int> ports, std::chrono::milliseconds probeLimit = kListenProbeLimit);

}  // namespace quillery::helper
