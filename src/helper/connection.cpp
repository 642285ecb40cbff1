// The HTTP server under the Helper: an accept loop per listener and one task
// per connection on the Runtime's I/O threads, plain or over TLS, with the
// header, idle and linger time limits and a graceful stop.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <list>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "helper/helper.h"
#include "helper/request_head.h"
#include "helper/runtime.h"
#include "helper/socket_io.h"
#include "helper/tls_context.h"

namespace quillery::helper {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
// Each connection runs on one I/O context, which one thread runs: its steps
// never overlap, as on a strand.
using Executor = Runtime::IoExecutor;
using TlsStream = ssl::stream<beast::tcp_stream>;

// Out of descriptors or memory: waiting lets them come back, retrying at
// once would only spin on the pending connection.
constexpr std::chrono::milliseconds kFirstBackoff{5};
constexpr std::chrono::milliseconds kLastBackoff{1000};
// After the last answer of a connection, what the client still sends is read
// and dropped for this long, so closing does not reset the connection under
// an answer the client has not read yet.
constexpr std::chrono::milliseconds kLinger{1000};
constexpr std::size_t kReadSize = 4096;  // the first read of a head; later reads double it
constexpr std::size_t kMaxReadSize = 64 * 1024;
// How often the accept loop looks again for room at the cap, unless a
// connection that ends wakes it first.
constexpr std::chrono::milliseconds kCapWait{2};
// A connection that has sent nothing yet is closed to make room only once it
// has been silent this long: a client sends its first request as soon as it
// has connected, and one closed before it did would lose that request (no
// client tries a request again on a connection it never used).
constexpr std::chrono::seconds kSilentGrace{1};
// A body that came with a request (no route reads one) is read and dropped
// up to this size, within the idle limit, so that the connection can serve
// its next request; beyond it the connection closes after the answer.
constexpr std::uint64_t kMaxDroppedBody = 256 * 1024;
// A font file goes out over TLS in pieces of this size.
constexpr std::size_t kFileChunk = 64 * 1024;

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

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
    "Content-Length: 15\r\n\r\n400 Bad Request";
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 35\r\n\r\n431 Request Header Fields Too Large";

// The raw answer to a request head that cannot be read, or nothing when the
// connection just ended, timed out or was closed.
std::optional<std::string_view> rawAnswerTo(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return std::nullopt;
  if (ec == http::error::header_limit) return kHeadTooLarge;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  return kBadRequest;
}

void holdPackets(beast::tcp_stream& stream, bool on) { io::holdPackets(stream.socket().native_handle(), on); }

// The body's bytes from the file to the socket (see io::sendFileSome and
// io::copyFileSome). A file that shrank under it ends the answer short, and
// the connection with it.
asio::awaitable<bool> sendFile(beast::tcp_stream& stream, const FileBody& file) {
  tcp::socket& socket = stream.socket();
  const auto send = file.sealed ? io::sendFileSome : io::copyFileSome;
  std::int64_t offset = file.offset;
  const std::int64_t end = file.offset + static_cast<std::int64_t>(file.length);
  while (offset < end) {
    switch (send(socket.native_handle(), file.fd, offset, static_cast<std::uint64_t>(end - offset))) {
      case io::Sent::some:
        break;
      case io::Sent::wouldBlock: {
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kToken);
        if (ec) co_return false;
        break;
      }
      case io::Sent::ended:
        co_return false;
    }
  }
  co_return true;
}

// The body's bytes from the file in bounded pieces, for a stream sendfile(2)
// cannot write to (TLS): memory per answer stays one piece whatever the
// file's size and however slowly the client reads.
template <class Stream>
asio::awaitable<bool> sendChunks(Stream& stream, const FileBody& file) {
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, file.length)));
  std::uint64_t done = 0;
  while (done < file.length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), file.length - done));
    const ssize_t n = ::pread(file.fd, chunk.data(), want, file.offset + static_cast<std::int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return false;  // a read error, or the file shrank
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(chunk.data(), static_cast<std::size_t>(n)), kToken);
    if (ec) co_return false;
    done += static_cast<std::uint64_t>(n);
  }
  co_return true;
}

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

// The one answer writer: Content-Length on all but 204, no body for HEAD.
template <class Stream>
asio::awaitable<bool> writeAnswer(Stream& stream, Answer& answer, bool head, bool keepAlive, unsigned version) {
  auto& message = answer.message;
  message.version(version);
  message.keep_alive(keepAlive);
  const bool inFile = answer.file.fd >= 0;
  if (message.result() != http::status::no_content) {
    message.content_length(inFile ? answer.file.length : message.body().size());
  }
  http::response_serializer<http::span_body<const char>> serializer(message);
  constexpr bool kPlain = std::is_same_v<Stream, beast::tcp_stream>;
  if (head || (inFile && (kPlain || message.body().size() == 0))) {
    // Held, the head leaves in the same packet as the body's first bytes.
    if constexpr (kPlain) holdPackets(stream, !head);
    auto [ec, n] = co_await http::async_write_header(stream, serializer, kToken);
    if (ec) co_return false;
    if (head) co_return true;
    if constexpr (kPlain) {
      const bool sent = co_await sendFile(stream, answer.file);
      holdPackets(stream, false);
      co_return sent;
    } else {
      co_return co_await sendChunks(stream, answer.file);
    }
  }
  auto [ec, n] = co_await http::async_write(stream, serializer, kToken);
  co_return !ec;
}

}  // namespace

// What the stop of a server needs of one of its connections. Touched only
// on the connection's thread.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(Executor executor) : executor(executor), timer(executor) {}
  Executor executor;
  tcp::socket* socket = nullptr;  // null until the connection runs and after it ends
  // Between a request's head and the end of its answer; written on the
  // connection's thread, read by the accept loop too.
  std::atomic<bool> busy{false};
  // The accept loop's: the connection's place among its listener's, and
  // its descriptor, to see whether a request waits in it unread.
  std::list<std::shared_ptr<Conn>>::iterator place;
  int fd = -1;
  // Asked to make room for a new one: closed if it is still idle when its
  // thread looks, else left to serve and the mark taken back. Set by the
  // accept loop, read by the connection too.
  std::atomic<bool> evicted{false};
  // Whether a byte of a request has come: from then on the connection waits
  // mid-head or between requests. Written on the connection's thread.
  std::atomic<bool> heard{false};
  SteadyClock::time_point accepted = SteadyClock::now();

  // The time limit of what the connection waits for now (a head, the next
  // request, the peer's close after the last answer), kept lazily; the one
  // time limit of a connection: moving it later only changes `deadline`; the timer
  // is re-armed when it fires early or the limit moves before it. Re-arming
  // on every request would reprogram the context's timer, a system call.
  void limit(SteadyClock::duration within) { limitAt(SteadyClock::now() + within); }
  void noLimit() { deadline = SteadyClock::time_point::max(); }
  void end() {
    socket = nullptr;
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

namespace {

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
  void start(int fd);
  // Asks the oldest connection of this listener that waits for a request to
  // close, if there is one: one between requests or mid-head first, then one
  // silent for kSilentGrace. False when there is none.
  bool evictIdle();
  // On the connection's thread: closes it unless it became busy or a
  // request came meanwhile.
  void evict(const std::shared_ptr<Conn>& conn);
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
  std::list<std::shared_ptr<Conn>> conns_;  // oldest first
  std::size_t evictions_ = 0;               // asked to make room and not gone yet
  bool waitingForRoom_ = false;             // the accept loop waits at the cap
  std::atomic<bool> stopping_{false};
  std::promise<Expected<void>> ended_;
  bool endedSet_ = false;
};

asio::awaitable<void> Server::accept() {
  auto self = shared_from_this();
  std::chrono::milliseconds backoff = kFirstBackoff;
  while (true) {
    auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kToken);
    if (stopping_) co_return end({});
    if (ec) co_return end(fail(ec.message()));
    // At the cap nothing more is accepted: new connections wait in the
    // listen queue, which costs no descriptor of ours, while idle ones are
    // closed to make room (a client may close an idle connection at any time
    // too); when every one is busy, they wait for one to finish. Accepting
    // and closing at once would refuse a page's request outright. The
    // descriptors left are the scans' and the file reads'.
    if (runtime_.full()) {
      // One at a time: each waiting connection needs one place.
      if (evictions_ == 0 && evictIdle()) ++evictions_;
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
    start(fd);
  }
}

// Whether bytes wait unread in the connection's socket.
bool requestWaits(int fd) {
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

bool Server::evictIdle() {
  const SteadyClock::time_point silentSince = SteadyClock::now() - kSilentGrace;
  for (const bool heard : {true, false}) {
    for (const std::shared_ptr<Conn>& conn : conns_) {
      if (!heard && conn->accepted > silentSince) break;  // the rest came later still
      if (conn->busy.load() || conn->evicted.load() || conn->heard.load() != heard) continue;
      // One whose request has come but is not read yet is not idle. (The
      // descriptor may have closed meanwhile: the answer is then wrong only
      // for one that is going anyway.)
      if (requestWaits(conn->fd)) continue;
      conn->evicted = true;
      asio::post(conn->executor, [self = shared_from_this(), conn] { self->evict(conn); });
      return true;
    }
  }
  return false;
}

void Server::evict(const std::shared_ptr<Conn>& conn) {
  if (conn->socket == nullptr) return;  // ended: its end takes the mark back
  if (!conn->busy.load() && !requestWaits(conn->fd)) {
    beast::error_code ignored;
    conn->socket->close(ignored);
    return;
  }
  // A request came between the accept loop's look and this one: closing now
  // would lose it. The connection stays, and the accept loop looks again.
  asio::post(executor_, [self = shared_from_this(), conn] {
    if (conn->evicted.exchange(false)) --self->evictions_;
  });
}

void Server::end(Expected<void> result) {
  if (endedSet_) return;
  endedSet_ = true;
  ended_.set_value(std::move(result));
}

void Server::start(int fd) {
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
  conn->fd = fd;
  conn->place = conns_.insert(conns_.end(), conn);
  runtime_.opened();
  // The session's stream, and with it the descriptor, is gone when this runs.
  auto done = [self = shared_from_this(), conn](const std::exception_ptr&) {
    self->runtime_.closed();
    asio::post(self->executor_, [self, conn] {
      if (conn->evicted.exchange(false)) --self->evictions_;
      self->conns_.erase(conn->place);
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

void Server::stop() {
  stopping_ = true;
  asio::post(executor_, [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor_.close(ec);
    self->backoff_.cancel();
    // Idle connections go at once; busy ones close after their answer.
    for (const std::shared_ptr<Conn>& conn : self->conns_) {
      asio::post(conn->executor, [conn] {
        beast::error_code ignored;
        if (conn->socket != nullptr && !conn->busy) conn->socket->close(ignored);
      });
    }
    self->runtime_.drainUntil(SteadyClock::now() + self->limits_.grace);
  });
}

void Server::busy(Conn& conn, bool on) {
  conn.busy = on;
  runtime_.busy(on);
}

template <class Stream>
asio::awaitable<void> Server::refuse(Stream& stream, Conn& conn, std::string_view raw) {
  conn.noLimit();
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

  // The handshake and the first request's head share the header limit.
  conn->limit(limits.headers);
  if constexpr (kTls) {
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
      if (firstRequest) conn->heard = true;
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
    conn->noLimit();  // no limit on a whole request or on writing its answer

    // The routes read no body, so the answer does not wait for one. A body
    // within kMaxDroppedBody (or chunked, which may be) is read and dropped
    // after it; a longer one closes the connection after the answer.
    const bool bodyPending = !head.is_done();
    const bool bodyDroppable =
        !bodyPending || !head.content_length() || *head.content_length() <= kMaxDroppedBody;
    Answer answer = co_await helper_.ServeHTTP(*request);
    const bool keepAlive = head.keep_alive() && bodyDroppable && !stopping_;
    const bool written = co_await writeAnswer(stream, answer, head.method() == http::verb::head, keepAlive,
                                              head.version());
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

}  // namespace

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
