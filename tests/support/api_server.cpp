#include "support/api_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "support/wait.h"

namespace quillery::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

fonts::FileID fileIDOf(const std::string& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return {};
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

fonts::Face wholeFileFace(const std::string& path, const std::string& name) {
  fonts::Face face;
  face.Path = path;
  face.File = fileIDOf(path);
  face.Kind = "ttf";
  face.FullName = name;
  return face;
}

fonts::Result oneFamily(std::string name, std::vector<fonts::FaceRef> faces) {
  fonts::Family family;
  family.Name = std::move(name);
  family.Faces = std::move(faces);
  fonts::Result result;
  result.Families.push_back(std::move(family));
  return result;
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
    served_ = true;
  });
}

RunningHelper::~RunningHelper() { stop(); }

Expected<void> RunningHelper::stop() {
  stop_.request_stop();
  if (thread_.joinable()) joinOnceDone(thread_, served_, "the return of Serve after the stop");
  return result_.value_or(Expected<void>());
}

Client::Client(int port) : socket_(io_) {
  socket_.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
}

bool Client::send(const std::string& bytes) {
  return !limited([&](auto handler) { asio::async_write(socket_, asio::buffer(bytes), handler); });
}

std::optional<Reply> Client::read(bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(head);
  if (limited([&](auto handler) { http::async_read(socket_, buffer_, parser, handler); })) return std::nullopt;
  return parser.release();
}

bool Client::closedByServer() {
  std::array<char, 4096> scratch;
  boost::system::error_code ec;
  while (!ec) ec = limited([&](auto handler) { socket_.async_read_some(asio::buffer(scratch), handler); });
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::size_t Client::readSome(asio::mutable_buffer into, boost::system::error_code& ec) {
  std::size_t got = 0;
  ec = limited([&](auto handler) {
    socket_.async_read_some(into, [&got, handler](const boost::system::error_code& error, std::size_t n) mutable {
      got = n;
      handler(error, n);
    });
  });
  return got;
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
