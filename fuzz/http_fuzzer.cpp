// Feeds arbitrary bytes to the API server as one client's whole side of a
// connection: the request parser, the checks and routes of ServeHTTP and the
// answer writer run as they do for a real page, over a real loopback socket.
// The server starts once per process over a catalogue of one system font
// (DejaVu Sans where it is installed; an empty catalogue otherwise), so the
// seeds can name its face identifier. Every input must end with the server
// closing the connection, and what it sends must be HTTP answers.
// Every "PORT" in an input becomes the server's port, so that seeds (and
// what grows from them) pass the Host check.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/stop.h"
#include "fonts/scan.h"
#include "helper/helper.h"
#include "helper/socket_io.h"

namespace {

// Its identifier is 919c27abde658679 (seeds in fuzz/corpus/http use it).
constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr int kReadLimitSeconds = 10;  // a connection still open by then is a hang

struct Running {
  std::unique_ptr<quillery::helper::Helper> helper;
  quillery::StopSource stop;
  std::thread thread;
  int port = 0;
};

Running* running = nullptr;

quillery::fonts::Result fixtureScan() {
  quillery::fonts::Env env;
  env.OS = "linux";
  return quillery::fonts::Scan("folders", {kFont}, std::nullopt, std::nullopt, env);
}

void start() {
  quillery::helper::Options options;
  options.Scan = fixtureScan;
  options.Origins = std::vector<std::string>{"http://allowed.test"};
  options.Version = "0.0.0";
  options.Kind = "app";
  options.MaxAge = std::chrono::hours(1);
  options.ioThreads = 2;
  running = new Running;
  running->helper = quillery::helper::New(std::move(options));
  const std::vector<int> any{0};
  quillery::helper::Listened listened = quillery::helper::Listen(any);
  if (!listened.listener) {
    std::fprintf(stderr, "http_fuzzer: no free loopback port\n");
    std::abort();
  }
  running->port = listened.port;
  running->thread = std::thread([listener = std::move(*listened.listener)]() mutable {
    (void)running->helper->Serve(running->stop.get_token(), std::move(listener));
  });
}

// libFuzzer's timeout alarm can interrupt connect(2); the connection then
// goes on being made, and the socket turns writable when it is done.
bool connected(int fd, const sockaddr_in& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINTR) return false;
  pollfd writable{fd, POLLOUT, 0};
  while (::poll(&writable, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
  errno = error;
  return error == 0;
}

int connectToServer() {
  const int fd = quillery::helper::io::tcpSocket();
  if (fd < 0) {
    std::fprintf(stderr, "http_fuzzer: no socket (%s)\n", std::strerror(errno));
    std::abort();
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(running->port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!connected(fd, address)) {
    std::fprintf(stderr, "http_fuzzer: cannot connect to the server (%s)\n", std::strerror(errno));
    std::abort();
  }
  const timeval limit{kReadLimitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

std::string withPort(std::string_view input) {
  const std::string port = std::to_string(running->port);
  std::string out;
  out.reserve(input.size());
  std::size_t at = 0;
  for (std::size_t found; (found = input.find("PORT", at)) != std::string_view::npos; at = found + 4) {
    out.append(input, at, found - at);
    out += port;
  }
  out.append(input.substr(at));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A write to a server that already hung up fails with EPIPE instead of
  // ending the run.
  quillery::ignoreBrokenPipes();
  start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length) {
  const std::string request = withPort({reinterpret_cast<const char*>(bytes), length});
  const char* data = request.data();
  const std::size_t size = request.size();
  const int fd = connectToServer();
  // The server may answer and close before it has read everything (a
  // malformed head, say); a write that fails then is no fault.
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);

  std::string answers;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      answers.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || errno == ECONNRESET) break;
    if (errno == EINTR) continue;
    std::fprintf(stderr, "http_fuzzer: the server kept the connection open (%s)\n", std::strerror(errno));
    std::abort();
  }
  ::close(fd);
  if (!answers.empty() && !std::string_view(answers).starts_with("HTTP/1.")) {
    std::fprintf(stderr, "http_fuzzer: not an HTTP answer: %.40s\n", answers.c_str());
    std::abort();
  }
  return 0;
}
