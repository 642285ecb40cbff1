// The accept loop of each listener: at the cap on open connections, new ones
// come in through a few reserve places for their head (one that speaks stays
// and makes room, one silent past its grace goes); at the bound, the cap and
// those places, they wait in the listen queue while idle ones are closed to
// make room; out of descriptors or memory, it backs off; a stop closes the
// listener and the idle connections. The Helper's serves start one.
#include "helper/accept_loop.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "base/stop.h"
#include "helper/socket_io.h"
#include "helper/tls_context.h"

namespace quillery::helper {

namespace {

// Out of descriptors or memory: waiting lets them come back, retrying at
// once would only spin on the pending connection.
constexpr std::chrono::milliseconds kFirstBackoff{5};
constexpr std::chrono::milliseconds kLastBackoff{1000};
// How often the accept loop looks again for room at the bound, unless a
// connection that ends wakes it first.
constexpr std::chrono::milliseconds kCapWait{2};

bool outOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Errors of one pending connection (it was reset before we took it, or a
// network error accept(2) passes on): the next one may be fine.
bool retryAtOnce(int error) {
  switch (error) {
    case EAGAIN: case EINTR: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

asio::awaitable<void> Server::accept() {
  auto self = shared_from_this();
  std::chrono::milliseconds backoff = kFirstBackoff;
  while (true) {
    auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kToken);
    if (stopping_) co_return end({});
    if (ec) co_return end(fail(ec.message()));
    // At the bound nothing more is accepted: new connections wait in the
    // listen queue, which costs no descriptor of ours, while idle ones are
    // closed to make room (a client may close an idle connection at any time
    // too); when every one is busy, they wait for one to finish. Accepting
    // and closing at once would refuse a page's request outright. The
    // descriptors left are the scans' and the file reads'.
    if (runtime_.atBound()) {
      evictIdle();
      waitingForRoom_ = true;
      backoff_.expires_after(kCapWait);
      co_await backoff_.async_wait(kToken);
      waitingForRoom_ = false;
      continue;
    }
    const int fd = accept_(acceptor_.native_handle());
    if (fd < 0) {
      const int error = errno;
      if (error == EWOULDBLOCK || retryAtOnce(error)) continue;
      if (!outOfResources(error)) co_return end(fail(osError(error)));
      backoff_.expires_after(backoff);
      co_await backoff_.async_wait(kToken);
      backoff = std::min(backoff * 2, kLastBackoff);
      continue;
    }
    backoff = kFirstBackoff;
    const std::chrono::milliseconds silent = io::silentFor(fd);
    // At the cap a new connection comes in through a reserve place, for its
    // head: one that has waited in the listen queue past the grace without a
    // byte holds a place it will not use, and goes at once (its client may
    // connect again, and queues behind those that speak).
    const bool reserved = runtime_.full();
    if (reserved && silent >= Runtime::kSilentGrace && !io::bytesWaiting(fd)) {
      ::close(fd);
      continue;
    }
    start(fd, reserved, silent);
  }
}

void Server::evictIdle() {
  Runtime::Open& open = runtime_.open();
  std::lock_guard lock(open.mu);
  // One at a time: each waiting connection needs one place, and one that has
  // just gone may have made it since the loop looked. A connection between
  // requests or mid-head goes only when no silent connection in the reserve
  // can still speak (and then make room itself) or go at the end of its
  // grace.
  if (open.evictions != 0 || !runtime_.atBound()) return;
  runtime_.evictOne(helper_.options().now() - Runtime::kSilentGrace, !runtime_.silentReserved());
}

void Server::enter(Conn& conn) {
  Runtime::Open& open = runtime_.open();
  std::lock_guard lock(open.mu);
  if (!conn.reserved) return;
  conn.reserved = false;
  --open.reserved;
  // The oldest connection silent past its grace goes first, so that one that
  // speaks wins over one that holds its place in silence; one between
  // requests goes only when there is no such one.
  if (runtime_.overCap()) runtime_.evictOne(helper_.options().now() - Runtime::kSilentGrace, true);
}

void Server::end(Expected<void> result) {
  if (endedSet_) return;
  endedSet_ = true;
  ended_.set_value(std::move(result));
}

void Server::stop() {
  stopping_ = true;
  asio::post(executor_, [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor_.close(ec);
    self->backoff_.cancel();
    // Its idle connections go at once; busy ones close after their answer.
    Runtime::Open& open = self->runtime_.open();
    std::lock_guard lock(open.mu);
    for (const std::shared_ptr<Conn>& conn : open.conns) {
      if (conn->server != self.get()) continue;
      asio::post(conn->executor, [conn] {
        beast::error_code ignored;
        if (conn->socket != nullptr && !conn->busy) conn->socket->close(ignored);
      });
    }
    self->runtime_.drainUntil(SteadyClock::now() + self->limits_.grace);
  });
}

Expected<void> Helper::serve(StopToken stop, Listener listener, CertificateGetter getter) {
  std::shared_ptr<ssl::context> tls;
  if (getter) tls = tlsContext(std::move(getter));
  auto server = std::make_shared<Server>(*this, *runtime_, listener.release(), std::move(tls));
  std::future<Expected<void>> ended = server->ended();
  asio::co_spawn(server->executor(), server->accept(), [server](const std::exception_ptr& thrown) {
    if (thrown) server->end(fail("the accept loop failed"));
  });
  const StopCallback onStop(stop, [server] { server->stop(); });
  return ended.get();
}

Expected<void> Helper::Serve(StopToken stop, Listener listener, CertificatePtr certificate) {
  if (!certificate) return serve(std::move(stop), std::move(listener), nullptr);
  return serve(std::move(stop), std::move(listener), [certificate] { return certificate; });
}

Expected<void> Helper::ServeTLS(StopToken stop, Listener listener, CertificateGetter getter) {
  if (!getter) getter = [] { return CertificatePtr(); };
  return serve(std::move(stop), std::move(listener), std::move(getter));
}

}  // namespace quillery::helper
