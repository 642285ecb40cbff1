#include "support/api_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <array>
#include <stdexcept>

namespace quillery::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

fonts::FileID fileIDOf(const std::string& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return {};
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

RunningHelper::RunningHelper(helper::Options options, helper::CertificateGetter getter)
    : helper_(helper::New(std::move(options))) {
  const std::vector<int> any{0};
  helper::Listened listened = helper::Listen(any);
  if (!listened.listener) throw std::runtime_error("no free loopback port");
  port_ = listened.port;
  thread_ = std::thread([this, getter = std::move(getter), listener = std::move(*listened.listener)]() mutable {
    result_ = getter ? helper_->ServeTLS(stop_.get_token(), std::move(listener), std::move(getter))
                     : helper_->Serve(stop_.get_token(), std::move(listener));
  });
}

RunningHelper::~RunningHelper() { stop(); }

Expected<void> RunningHelper::stop() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
  return result_.value_or(Expected<void>());
}

Client::Client(int port) : socket_(io_) {
  socket_.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
  // A server that never answers or never closes fails the test instead of
  // hanging it; no answer of these tests comes anywhere near this late.
  const timeval limit{30, 0};
  setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

bool Client::send(const std::string& bytes) {
  boost::system::error_code ec;
  asio::write(socket_, asio::buffer(bytes), ec);
  return !ec;
}

std::optional<Reply> Client::read(bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(head);
  boost::system::error_code ec;
  http::read(socket_, buffer_, parser, ec);
  if (ec) return std::nullopt;
  return parser.release();
}

bool Client::closedByServer() {
  std::array<char, 4096> scratch;
  boost::system::error_code ec;
  while (!ec) socket_.read_some(asio::buffer(scratch), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::string requestText(const std::string& method, const std::string& target,
                        const std::vector<std::string>& headers) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  for (const std::string& line : headers) text += line + "\r\n";
  return text + "\r\n";
}

std::optional<Reply> fetch(int port, const std::string& method, const std::string& target,
                           std::vector<std::string> headers) {
  bool hasHost = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (it->rfind("Host:", 0) == 0) {
      hasHost = true;
      if (*it == "Host:") {
        it = headers.erase(it);
        continue;
      }
    }
    ++it;
  }
  if (!hasHost) headers.insert(headers.begin(), "Host: 127.0.0.1:" + std::to_string(port));
  Client client(port);
  if (!client.send(requestText(method, target, headers))) return std::nullopt;
  return client.read(method == "HEAD");
}

}  // namespace quillery::testing
