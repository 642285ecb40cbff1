// What the server's connection code shares (accept_loop.cpp, connection.cpp,
// answer_writer.cpp): the streams a connection runs on, plain or TLS, and
// Conn, what the accept loop and a stop need of one connection, with its one
// time limit.
#pragma once

#include <atomic>
#include <list>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "helper/helper.h"
#include "helper/runtime.h"

namespace quillery::helper {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
// Each connection runs on one I/O context, which one thread runs: its steps
// never overlap, as on a strand.
using Executor = Runtime::IoExecutor;
using TlsStream = ssl::stream<beast::tcp_stream>;

class Server;

// What the accept loops and the stop of a server need of one of its
// connections. Touched only on the connection's thread unless said.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(Executor executor) : executor(executor), timer(executor) {}
  Executor executor;
  const Server* server = nullptr;  // whose listener accepted it
  tcp::socket* socket = nullptr;  // null until the connection runs and after it ends
  // An HTTPS connection's TLS session, for what its layer holds unread: set
  // and read on the connection's thread alone, null where there is none.
  SSL* tls = nullptr;
  // Between a request's head and the end of its answer; written on the
  // connection's thread, read by the accept loop too.
  std::atomic<bool> busy{false};
  // The accept loops': the connection's place in Runtime::Open (under its
  // lock), and its descriptor, to see whether a request waits in it unread.
  std::list<std::shared_ptr<Conn>>::iterator place;
  int fd = -1;
  // Asked to make room for a new one: closed if it is still idle when its
  // thread looks, else left to serve and the mark taken back. Set by the
  // accept loop, read by the connection too.
  std::atomic<bool> evicted{false};
  // Whether a byte has come (of a request, or a TLS hello): from then on the
  // connection waits mid-head or between requests. Written on the
  // connection's thread.
  std::atomic<bool> heard{false};
  // When the client connected (its accept less the time it waited in the
  // listen queue), on the clock of Options::now, as the grace it starts.
  SteadyClock::time_point accepted;
  // Came in through a reserve place at the cap and has not sent its head
  // yet: the accept loops' (under Runtime::Open's lock).
  bool reserved = false;

  // The time limit of what the connection waits for now (a head, the next
  // request, the client taking its answer, the peer's close after the last
  // answer), kept lazily; the one
  // time limit of a connection: moving it later only changes `deadline`; the timer
  // is re-armed when it fires early or the limit moves before it. Re-arming
  // on every request would reprogram the context's timer, a system call.
  void limit(SteadyClock::duration within) { limitAt(SteadyClock::now() + within); }
  void noLimit() { deadline = SteadyClock::time_point::max(); }
  // On the connection's thread: whether bytes of a request have come and
  // wait unread, in the socket or in the TLS layer (which may have taken a
  // request's bytes in with the end of the handshake).
  bool requestWaits() const;
  void end() {
    socket = nullptr;
    tls = nullptr;
    timer.cancel();
  }

 private:
  void limitAt(SteadyClock::time_point at) {
    deadline = at;
    if (at < armed) arm(at);
  }
  void arm(SteadyClock::time_point at) {
    armed = at;
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      if (ec) return;  // replaced by an earlier limit, or the connection ended
      self->armed = SteadyClock::time_point::max();
      if (self->socket == nullptr) return;
      if (SteadyClock::now() >= self->deadline) {
        beast::error_code ignored;
        self->socket->close(ignored);  // what it waited for ends with an error
      } else if (self->deadline != SteadyClock::time_point::max()) {
        self->arm(self->deadline);
      }
    });
  }

  asio::steady_timer timer;
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  SteadyClock::time_point armed = SteadyClock::time_point::max();
};

}  // namespace quillery::helper
