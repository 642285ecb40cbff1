// The API server running on a free loopback port for tests, and a small
// blocking client that sends raw request bytes and reads answers.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/stop.h"
#include "fonts/scan.h"
#include "helper/helper.h"
#include "support/wait.h"

namespace quillery::testing {

// New(options), Listen on any free port of 127.0.0.1 and Serve (plain HTTP,
// or HTTPS through `getter`) on a thread of its own until stop() or the end.
class RunningHelper {
 public:
  explicit RunningHelper(helper::Options options, helper::CertificateGetter getter = {});
  ~RunningHelper();
  RunningHelper(const RunningHelper&) = delete;
  RunningHelper& operator=(const RunningHelper&) = delete;

  int port() const { return port_; }
  helper::Helper& helper() { return *helper_; }
  // Fires the stop signal and waits for Serve to return; gives its result.
  // Serve returns at once (busy connections finish on their own): one that
  // does not fails the test and ends the process (see joinOnceDone).
  Expected<void> stop();

 private:
  std::unique_ptr<helper::Helper> helper_;
  int port_ = 0;
  StopSource stop_;
  std::optional<Expected<void>> result_;
  std::atomic<bool> served_{false};
  std::thread thread_;
};

using Reply = boost::beast::http::response<boost::beast::http::string_body>;

// Runs on `io` the asynchronous operation on `socket` that `start` begins
// with the handler it is given, for at most kWaitLimit; timed_out (the
// operation cancelled) when it did not end by then.
template <class Start>
boost::system::error_code limited(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket, Start start) {
  std::optional<boost::system::error_code> result;
  start([&](const boost::system::error_code& ec, auto&&...) { result = ec; });
  io.restart();
  io.run_for(kWaitLimit);
  if (result) return *result;
  boost::system::error_code ignored;
  socket.cancel(ignored);
  io.restart();
  io.run();  // the cancelled operation's handler
  return boost::asio::error::timed_out;
}

// One connection to 127.0.0.1:port. Each send and read waits at most 30 s:
// a server that never answers or never closes fails the test instead of
// hanging it (no answer of these tests comes anywhere near this late).
class Client {
 public:
  explicit Client(int port);
  // Writes `bytes` as they are; false when the connection is gone.
  bool send(const std::string& bytes);
  // Reads one answer; nothing when the connection ends or the answer is
  // malformed. `head`: the answer to a HEAD request (no body follows).
  std::optional<Reply> read(bool head = false);
  // True when the server closes the connection (after anything it still
  // sends, which is dropped).
  bool closedByServer();
  // Reads what has come, up to the size of `into`: how many bytes, 0 when
  // the connection ended or nothing came in time (`ec` says which).
  std::size_t readSome(boost::asio::mutable_buffer into, boost::system::error_code& ec);
  std::size_t readSome(boost::asio::mutable_buffer into) {
    boost::system::error_code ec;
    return readSome(into, ec);
  }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  template <class Start>
  boost::system::error_code limited(Start start) {
    return testing::limited(io_, socket_, std::move(start));
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// The identity a scan records for the file at `path` (see fonts::Face::File),
// for faces a test builds by hand.
fonts::FileID fileIDOf(const std::string& path);

// A face that is the whole of the TrueType file at `path`, named `name`, for
// answers that send the file's bytes alone.
fonts::Face wholeFileFace(const std::string& path, const std::string& name);

// A scan's result of one family, `name`, that holds `faces`.
fonts::Result oneFamily(std::string name, std::vector<fonts::FaceRef> faces);

// A request head: method, target, then the header lines, then a blank line.
std::string requestText(const std::string& method, const std::string& target,
                        const std::vector<std::string>& headers);

// One request on a new connection, with Host 127.0.0.1:port unless
// `headers` gives a Host line of its own (an empty "Host:" drops it).
std::optional<Reply> fetch(int port, const std::string& method, const std::string& target,
                           std::vector<std::string> headers = {});

}  // namespace quillery::testing
