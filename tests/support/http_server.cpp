#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>

#include "helper/socket_io.h"

namespace quillery::testing {

namespace {

constexpr int kTick = 20;                     // ms between looks at the stop mark
constexpr std::size_t kHeadLimit = 64 * 1024;  // more than any request head of the tests

std::string reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

Answer httpAnswer(int status, std::string body, const std::vector<std::string>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n";
  for (const std::string& header : headers) head += header + "\r\n";
  head += "\r\n";
  return Answer{head + body, std::chrono::milliseconds{0}, "", false};
}

// One accepted connection, plain or TLS, on a non-blocking socket (as
// acceptConnection gives them): every call waits at most one tick, so that
// the server sees its stop mark.
class HttpServer::Link {
 public:
  static constexpr long kNotYet = -2;

  Link(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls != nullptr && (ssl_ = SSL_new(tls)) != nullptr) SSL_set_fd(ssl_, fd_);
    failed_ = tls != nullptr && ssl_ == nullptr;
  }
  ~Link() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // 1 once the TLS handshake is done (at once without TLS), kNotYet, or -1.
  long handshake() {
    if (failed_) return -1;
    if (ssl_ == nullptr) return 1;
    const int result = SSL_accept(ssl_);
    return result == 1 ? 1 : settle(result);
  }
  // Bytes read, 0 at the end, kNotYet, or -1.
  long read(char* into, std::size_t size) {
    if (ssl_ == nullptr) {
      if (!ready(POLLIN)) return kNotYet;
      const ssize_t got = ::recv(fd_, into, size, 0);
      if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kNotYet : -1;
      return got;
    }
    std::size_t got = 0;
    const int result = SSL_read_ex(ssl_, into, size, &got);
    if (result == 1) return static_cast<long>(got);
    if (SSL_get_error(ssl_, result) == SSL_ERROR_ZERO_RETURN) return 0;
    return settle(result);
  }
  // Bytes written, kNotYet, or -1.
  long write(const char* from, std::size_t size) {
    if (ssl_ == nullptr) {
      if (!ready(POLLOUT)) return kNotYet;
      const ssize_t put = ::send(fd_, from, size, MSG_DONTWAIT);
      if (put < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kNotYet : -1;
      return put;
    }
    std::size_t put = 0;
    const int result = SSL_write_ex(ssl_, from, size, &put);
    return result == 1 ? static_cast<long>(put) : settle(result);
  }
  void endWrites() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }

 private:
  bool ready(short events) {
    pollfd waiting{fd_, events, 0};
    return ::poll(&waiting, 1, kTick) > 0;
  }
  // After a TLS call that did not complete: waits a tick for what it wants.
  long settle(int result) {
    switch (SSL_get_error(ssl_, result)) {
      case SSL_ERROR_WANT_READ:
        ready(POLLIN);
        return kNotYet;
      case SSL_ERROR_WANT_WRITE:
        ready(POLLOUT);
        return kNotYet;
      default:
        return -1;
    }
  }

  int fd_;
  SSL* ssl_ = nullptr;
  bool failed_ = false;
};

HttpServer::HttpServer(std::map<std::string, Answer> answers, helper::CertificatePtr certificate)
    : answers_(std::move(answers)) {
  if (certificate) {
    tls_.reset(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    if (!tls_ || SSL_CTX_set_min_proto_version(tls_.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(tls_.get(), certificate->cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(tls_.get(), certificate->key.get()) != 1) {
      std::fputs("test HTTPS server: no TLS context\n", stderr);
      std::abort();
    }
  }
  listener_ = helper::io::tcpSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // Its connections inherit the option, so once the server is gone the port
  // can be taken again at once despite them lingering in TIME_WAIT.
  const int on = 1;
  if (listener_ >= 0) setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("test HTTP server");
    std::abort();  // a test without its server can only mislead
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  thread_.join();
  close(listener_);
}

std::string HttpServer::origin() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<std::string> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpServer::serve() {
  // A client that goes away mid-answer makes a write, plain or TLS, raise
  // SIGPIPE on this thread; blocked, it is an error return (EPIPE) instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, kTick) <= 0) continue;
    const int fd = helper::io::acceptConnection(listener_);
    if (fd < 0) continue;
    Link link(fd, tls_.get());
    answer(link);
  }
}

void HttpServer::answer(Link& link) {
  long shook = Link::kNotYet;
  while (shook == Link::kNotYet && !stopping_) shook = link.handshake();
  if (shook != 1) return;
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (stopping_ || head.size() > kHeadLimit) return;
    char buffer[4096];
    const long got = link.read(buffer, sizeof buffer);
    if (got == Link::kNotYet) continue;
    if (got <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  head.resize(head.find("\r\n\r\n"));
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(head);
  }

  // "GET /path HTTP/1.1"
  const std::size_t start = head.find(' ');
  const std::size_t end = start == std::string::npos ? start : head.find(' ', start + 1);
  const std::string path = end == std::string::npos ? "" : head.substr(start + 1, end - start - 1);
  const auto found = answers_.find(path);
  const Answer answer = found != answers_.end() ? found->second : httpAnswer(404, "not found");

  if (!sendAll(link, answer.first)) return;
  if (answer.trickle) {
    for (const char byte : answer.then) {
      if (!sleepFor(answer.pause) || !sendAll(link, std::string(1, byte))) return;
    }
  } else if (!sleepFor(answer.pause) || !sendAll(link, answer.then)) {
    return;
  }
  link.endWrites();
}

bool HttpServer::sendAll(Link& link, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (stopping_) return false;
    const long put = link.write(bytes.data() + sent, bytes.size() - sent);
    if (put == Link::kNotYet) continue;
    if (put <= 0) return false;  // the client went away
    sent += static_cast<std::size_t>(put);
  }
  return true;
}

bool HttpServer::sleepFor(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  return !stopped_.wait_for(lock, pause, [this] { return stopping_.load(); });
}

}  // namespace quillery::testing
