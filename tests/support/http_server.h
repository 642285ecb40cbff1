// A small real HTTP server on 127.0.0.1 for tests of the program's HTTP
// clients: one thread, one connection at a time, scripted answers by path.
// Every answer is written as given (status line, headers, body), so tests
// can send broken, huge, compressed or slow responses on purpose.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillery::testing {

// The bytes of one answer: `first`, then a pause, then `then`. A pause before
// everything is an empty `first`; the connection closes after `then`.
struct Answer {
  std::string first;
  std::chrono::milliseconds pause{0};
  std::string then;
};

// A complete response with Content-Length and Connection: close. `headers`
// are extra lines such as "Content-Encoding: gzip".
Answer httpAnswer(int status, std::string body, const std::vector<std::string>& headers = {});

class HttpServer {
 public:
  // Answers GET requests by path; a path without an answer gets 404.
  explicit HttpServer(std::map<std::string, Answer> answers);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // The heads of the requests received so far (request line and headers).
  std::vector<std::string> requests() const;

 private:
  void serve();
  void answer(int connection);
  bool sendAll(int connection, const std::string& bytes);
  bool sleepFor(std::chrono::milliseconds pause);  // false when the server stops meanwhile

  std::map<std::string, Answer> answers_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace quillery::testing
