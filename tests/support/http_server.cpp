#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>

namespace quillery::testing {

namespace {

constexpr int kTick = 20;                     // ms between looks at the stop mark
constexpr std::size_t kHeadLimit = 64 * 1024;  // more than any request head of the tests

struct Socket {
  int fd;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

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
  return Answer{head + body, std::chrono::milliseconds{0}, ""};
}

HttpServer::HttpServer(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

std::string HttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpServer::serve() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, kTick) <= 0) continue;
    const Socket connection{accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)};
    if (connection.fd >= 0) answer(connection.fd);
  }
}

void HttpServer::answer(int connection) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (stopping_ || head.size() > kHeadLimit) return;
    pollfd waiting{connection, POLLIN, 0};
    if (poll(&waiting, 1, kTick) <= 0) continue;
    char buffer[4096];
    const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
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

  if (!sendAll(connection, answer.first)) return;
  if (!sleepFor(answer.pause)) return;
  if (!sendAll(connection, answer.then)) return;
  shutdown(connection, SHUT_WR);
}

bool HttpServer::sendAll(int connection, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (stopping_) return false;
    pollfd waiting{connection, POLLOUT, 0};
    if (poll(&waiting, 1, kTick) <= 0) continue;
    const ssize_t put = send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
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
