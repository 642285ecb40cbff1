// The server behind each listener, declared for the two files that define
// it: the accept loop with its cap and back-off, and the stop, in
// accept_loop.cpp; a connection's start and session in connection.cpp.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "helper/connection.h"
#include "helper/helper.h"
#include "helper/runtime.h"

namespace quillery::helper {

// One listener's accept loop and its connections.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Helper& helper, Runtime& runtime, int fd, std::shared_ptr<ssl::context> tls)
      : helper_(helper), runtime_(runtime), limits_(helper.options().limits), accept_(helper.options().accept),
        executor_(runtime.nextContext()), acceptor_(executor_), backoff_(executor_), tls_(std::move(tls)) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);  // the accept below must never block a thread
    beast::error_code ec;
    acceptor_.assign(tcp::v4(), fd, ec);
    if (ec) close(fd);
  }

  std::future<Expected<void>> ended() { return ended_.get_future(); }
  const Executor& executor() const { return executor_; }

  asio::awaitable<void> accept();
  void end(Expected<void> result);
  void stop();

 private:
  // `reserved`: through a reserve place at the cap; `silent`: how long its
  // client has sent nothing since it connected.
  void start(int fd, bool reserved, std::chrono::milliseconds silent);
  // At the bound, unless one asked before has not gone yet, asks the oldest
  // connection of any listener that waits for a request to close, if there
  // is one: one silent past its grace, else, when no connection is in the
  // reserve, one between requests or mid-head.
  void evictIdle();
  // A connection in the reserve has sent its head: it takes its place for
  // good, and over the cap the oldest connection silent past its grace (else
  // the oldest between requests or mid-head) is asked to make room.
  void enter(Conn& conn);
  template <class Stream>
  asio::awaitable<void> session(Stream stream, std::shared_ptr<Conn> conn, int localPort);
  template <class Stream>
  asio::awaitable<void> linger(Stream& stream, Conn& conn);
  // Writes a fixed answer to a request that cannot be served, then closes.
  template <class Stream>
  asio::awaitable<void> refuse(Stream& stream, Conn& conn, std::string_view raw);
  void busy(Conn& conn, bool on);

  Helper& helper_;
  Runtime& runtime_;
  const Limits& limits_;
  const std::function<int(int)>& accept_;
  Executor executor_;  // of the acceptor, the back-off timer and the connection set
  tcp::acceptor acceptor_;
  asio::steady_timer backoff_;
  std::shared_ptr<ssl::context> tls_;
  bool waitingForRoom_ = false;  // the accept loop waits at the cap
  std::atomic<bool> stopping_{false};
  std::promise<Expected<void>> ended_;
  bool endedSet_ = false;
};

}  // namespace quillery::helper
