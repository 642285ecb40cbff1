// One connection's session, plain or over TLS: the handshake, each request's
// head read within the header and idle time limits, its answer, a body
// dropped after it, and the linger before the close; and its start on the
// next of the Runtime's I/O contexts.
#include "helper/connection.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "helper/accept_loop.h"
#include "helper/answer_writer.h"
#include "helper/request_head.h"
#include "helper/socket_io.h"

namespace quillery::helper {

namespace {

// After the last answer of a connection, what the client still sends is read
// and dropped for this long, so closing does not reset the connection under
// an answer the client has not read yet.
constexpr std::chrono::milliseconds kLinger{1000};
constexpr std::size_t kReadSize = 4096;  // the first read of a head; later reads double it
constexpr std::size_t kMaxReadSize = 64 * 1024;
// A body that came with a request (no route reads one) is read and dropped
// up to this size, within the idle limit, so that the connection can serve
// its next request; beyond it the connection closes after the answer.
constexpr std::uint64_t kMaxDroppedBody = 256 * 1024;

// Reads what the peer sends next into `buffer`, whose memory is charged
// before it grows: header_limit when the charge cannot be had.
template <class Stream>
asio::awaitable<beast::error_code> readMore(Stream& stream, beast::flat_buffer& buffer, HeadCharge& charge) {
  const std::size_t want = std::clamp(buffer.size(), kReadSize, kMaxReadSize);
  // A buffer that must grow grows to exactly its contents plus the read
  // (left to itself it would double).
  const std::size_t most = std::max(buffer.capacity(), buffer.size() + want);
  if (!charge.hold(most)) co_return http::error::header_limit;
  buffer.max_size(most);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(want), kToken);
  buffer.commit(n);
  co_return ec;
}

// Parses `buffer` into `head` until the head is whole, reading more as it
// needs. A body is left unread.
template <class Stream>
asio::awaitable<beast::error_code> readHead(Stream& stream, beast::flat_buffer& buffer, RequestHead& head,
                                            HeadCharge& charge) {
  while (true) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      const std::size_t used = head.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
      if (head.is_header_done()) co_return beast::error_code{};
      if (used > 0) continue;
    }
    if (const beast::error_code ec = co_await readMore(stream, buffer, charge); ec) co_return ec;
  }
}

// Reads and drops the body of `head` (already limited), so that the next
// request starts where it should; false when it fails or exceeds the limit.
template <class Stream>
asio::awaitable<bool> dropBody(Stream& stream, beast::flat_buffer& buffer, RequestHead& head, HeadCharge& charge) {
  head.eager(true);  // each put takes all the body it is given, not one chunk
  while (!head.is_done()) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      const std::size_t used = head.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != http::error::need_more) co_return false;
      if (used > 0) continue;
    }
    if (const beast::error_code ec = co_await readMore(stream, buffer, charge); ec) co_return false;
  }
  co_return true;
}

// Whether `buffer` holds the end of a request head.
bool headArrived(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  return bytes.find("\r\n\r\n") != std::string_view::npos;
}

}  // namespace

bool Conn::requestWaits() const {
  if (io::bytesWaiting(fd)) return true;
  return tls != nullptr && (::SSL_has_pending(tls) == 1 || ::BIO_ctrl_pending(::SSL_get_rbio(tls)) > 0);
}

void Server::start(int fd, bool reserved, std::chrono::milliseconds silent) {
  const Executor executor = runtime_.nextContext();
  tcp::socket socket(executor);
  beast::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    close(fd);
    return;
  }
  const int localPort = socket.local_endpoint(ec).port();  // 0 when it cannot be read
  // Answers go out whole as soon as they are written; none waits for the
  // acknowledgement of the one before.
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);  // a read with nothing there says so instead of waiting
  auto conn = std::make_shared<Conn>(executor);
  conn->server = this;
  conn->fd = fd;
  conn->accepted = helper_.options().now() - silent;
  Runtime::Open& open = runtime_.open();
  {
    std::lock_guard lock(open.mu);
    conn->place = open.conns.insert(open.conns.end(), conn);
    conn->reserved = reserved;
    if (reserved) ++open.reserved;
  }
  runtime_.opened();
  // The session's stream, and with it the descriptor, is gone when this runs.
  auto done = [self = shared_from_this(), conn](const std::exception_ptr&) {
    {
      Runtime::Open& open = self->runtime_.open();
      std::lock_guard lock(open.mu);
      // Counted out under the lock with its eviction mark, so that an
      // accept loop that looks for room never sees the mark gone but the
      // place still taken (it would close a second idle connection).
      if (conn->evicted.exchange(false)) --open.evictions;
      if (conn->reserved) --open.reserved;
      open.conns.erase(conn->place);
      self->runtime_.closed();
    }
    asio::post(self->executor_, [self] {
      if (self->waitingForRoom_) self->backoff_.cancel();
    });
  };
  if (tls_) {
    asio::co_spawn(conn->executor, session(TlsStream(beast::tcp_stream(std::move(socket)), *tls_), conn, localPort),
                   std::move(done));
  } else {
    asio::co_spawn(conn->executor, session(beast::tcp_stream(std::move(socket)), conn, localPort), std::move(done));
  }
}

void Server::busy(Conn& conn, bool on) {
  conn.busy = on;
  runtime_.busy(on);
}

template <class Stream>
asio::awaitable<void> Server::refuse(Stream& stream, Conn& conn, std::string_view raw) {
  conn.limit(limits_.idle);
  co_await asio::async_write(stream, asio::buffer(raw.data(), raw.size()), kToken);
  co_await linger(stream, conn);
}

template <class Stream>
asio::awaitable<void> Server::linger(Stream& stream, Conn& conn) {
  auto& lowest = beast::get_lowest_layer(stream);
  beast::error_code ec;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  conn.limit(kLinger);
  std::array<char, 4096> scratch;
  while (true) {
    auto [error, n] = co_await lowest.async_read_some(asio::buffer(scratch), kToken);
    if (error) co_return;
  }
}

template <class Stream>
asio::awaitable<void> Server::session(Stream stream, std::shared_ptr<Conn> conn, int localPort) {
  constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
  const Limits& limits = limits_;
  auto& lowest = beast::get_lowest_layer(stream);
  conn->socket = &lowest.socket();
  struct Detach {
    Conn& conn;
    Server& server;
    ~Detach() {
      conn.end();
      if (conn.busy) server.busy(conn, false);
    }
  } detach{*conn, *this};
  if (stopping_) co_return;

  // The handshake and the first request's head share the header limit; in
  // a reserve place the first byte must come within the silent grace, which
  // a page's request (or its TLS hello), sent with its connect, is well
  // within.
  conn->limit(conn->reserved ? std::min<SteadyClock::duration>(limits.headers, Runtime::kSilentGrace)
                             : SteadyClock::duration(limits.headers));
  // The first byte has come: the connection has spoken, and from then on
  // waits mid-head (a handshake among it), in a reserve place too, with the
  // header limit. The accept loop may close it at the bound meanwhile.
  const auto heard = [&] {
    conn->heard = true;
    if (conn->reserved) conn->limit(limits.headers);
  };
  if constexpr (kTls) {
    conn->tls = stream.native_handle();
    auto [waited] = co_await lowest.socket().async_wait(tcp::socket::wait_read, kToken);
    if (waited) co_return;
    heard();
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kToken);
    if (ec) co_return;
  }
  beast::flat_buffer buffer;
  HeadCharge charge(runtime_, limits.headerBytesTotal);
  for (bool firstRequest = true;; firstRequest = false) {
    if (buffer.size() == 0) {
      if (!firstRequest) {
        conn->limit(limits.idle);
        // Idle connections hold no read buffer: plain ones wait until bytes
        // are there before they make one.
        buffer.shrink_to_fit();
        charge.hold(buffer.capacity());
        if constexpr (!kTls) {
          auto [waited] = co_await lowest.socket().async_wait(tcp::socket::wait_read, kToken);
          if (waited) co_return;
        }
      }
      if (const beast::error_code ec = co_await readMore(stream, buffer, charge); ec) {
        if (ec == http::error::header_limit) co_await refuse(stream, *conn, kHeadTooLarge);
        co_return;
      }
      if (firstRequest && !kTls) heard();
    }
    // A head that arrived whole needs no time limit of its own.
    if (!firstRequest && !headArrived(buffer)) conn->limit(limits.headers);
    RequestHead head;
    head.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.headerBytes, UINT32_MAX)));
    head.body_limit(boost::none);
    if (const beast::error_code ec = co_await readHead(stream, buffer, head, charge); ec) {
      if (const auto raw = rawAnswerTo(ec)) co_await refuse(stream, *conn, *raw);
      co_return;
    }
    // After a stop nothing more is served, not even a head read meanwhile.
    if (stopping_) co_return;
    const std::optional<Request> request = head.request(kTls, localPort);
    if (!request) {
      co_await refuse(stream, *conn, kBadRequest);
      co_return;
    }
    busy(*conn, true);
    if (conn->reserved) enter(*conn);  // busy: never the one it asks to make room
    conn->noLimit();  // no limit on a whole request: a scan may take long

    // The routes read no body, so the answer does not wait for one. A body
    // within kMaxDroppedBody (or chunked, which may be) is read and dropped
    // after it; a longer one closes the connection after the answer.
    const bool bodyPending = !head.is_done();
    const bool bodyDroppable =
        !bodyPending || !head.content_length() || *head.content_length() <= kMaxDroppedBody;
    Answer answer = co_await helper_.ServeHTTP(*request);
    const bool keepAlive = head.keep_alive() && bodyDroppable && !stopping_;
    // A client that takes nothing of its answer for the idle limit loses its
    // connection, and with it what the answer holds (a font file's
    // descriptor): the limit starts again from each piece it takes.
    const auto tookSome = [&conn, &limits] { conn->limit(limits.idle); };
    tookSome();
    const bool written = co_await writeAnswer(stream, answer, head.method() == http::verb::head, keepAlive,
                                              head.version(), tookSome);
    busy(*conn, false);
    if (!written) co_return;
    // A connection that was busy when the server stopped closes after its
    // answer, kept alive or not.
    if (!keepAlive || stopping_ || conn->evicted.load()) {
      co_await linger(stream, *conn);
      co_return;
    }
    if (bodyPending) {
      conn->limit(limits.idle);
      head.body_limit(kMaxDroppedBody);
      if (!co_await dropBody(stream, buffer, head, charge)) {
        co_await linger(stream, *conn);
        co_return;
      }
    }
  }
}

}  // namespace quillery::helper
