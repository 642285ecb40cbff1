// A small real HTTP server on 127.0.0.1 for tests of the program's HTTP
// clients: one thread, one connection at a time, scripted answers by path.
// Every answer is written as given (status line, headers, body), so tests
// can send broken, huge, compressed or slow responses on purpose; over TLS
// with a given certificate too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper/tls.h"

namespace quillery::testing {

// The bytes of one answer: `first`, then a pause, then `then`. A pause before
// everything is an empty `first`; the connection closes after `then`.
// Trickled, `then` goes out one byte after each pause.
struct Answer {
  std::string first;
  std::chrono::milliseconds pause{0};
  std::string then;
  bool trickle = false;
};

// A complete response with Content-Length and Connection: close. `headers`
// are extra lines such as "Content-Encoding: gzip".
Answer httpAnswer(int status, std::string body, const std::vector<std::string>& headers = {});

class HttpServer {
 public:
  // Answers GET requests by path; a path without an answer gets 404. With a
  // certificate every connection speaks TLS (1.2 or later) first.
  explicit HttpServer(std::map<std::string, Answer> answers, helper::CertificatePtr certificate = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", or https
  std::string origin() const;
  // The heads of the requests received so far (request line and headers).
  std::vector<std::string> requests() const;

 private:
  class Link;
  void serve();
  void answer(Link& link);
  bool sendAll(Link& link, const std::string& bytes);
  bool sleepFor(std::chrono::milliseconds pause);  // false when the server stops meanwhile

  std::map<std::string, Answer> answers_;
  std::shared_ptr<SSL_CTX> tls_;  // null: plain HTTP
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace quillery::testing
