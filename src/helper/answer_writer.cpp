// The answer writer: an Answer's head, then its body from memory or from its
// file (on plain connections from the file to the socket, over TLS in bounded
// pieces); and the raw answer to a head that cannot be read.
#include "helper/answer_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <type_traits>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include "helper/connection.h"
#include "helper/socket_io.h"

namespace quillery::helper {

std::optional<std::string_view> rawAnswerTo(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return std::nullopt;
  if (ec == http::error::header_limit) return kHeadTooLarge;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  return kBadRequest;
}

namespace {

// A font file goes out over TLS in pieces of this size.
constexpr std::size_t kFileChunk = 64 * 1024;

void holdPackets(beast::tcp_stream& stream, bool on) { io::holdPackets(stream.socket().native_handle(), on); }

// The body's bytes from the file to the socket (see io::sendFileSome and
// io::copyFileSome). A file that shrank under it ends the answer short, and
// the connection with it.
asio::awaitable<bool> sendFile(beast::tcp_stream& stream, const FileBody& file, const std::function<void()>& tookSome) {
  tcp::socket& socket = stream.socket();
  const auto send = file.sealed ? io::sendFileSome : io::copyFileSome;
  std::int64_t offset = file.offset;
  const std::int64_t end = file.offset + static_cast<std::int64_t>(file.length);
  while (offset < end) {
    switch (send(socket.native_handle(), file.fd, offset, static_cast<std::uint64_t>(end - offset))) {
      case io::Sent::some:
        tookSome();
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
asio::awaitable<bool> sendChunks(Stream& stream, const FileBody& file, const std::function<void()>& tookSome) {
  const auto eachPiece = [&tookSome](const beast::error_code& ec, std::size_t written) -> std::size_t {
    if (written > 0) tookSome();
    return asio::transfer_all()(ec, written);
  };
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, file.length)));
  std::uint64_t done = 0;
  while (done < file.length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), file.length - done));
    const ssize_t n = ::pread(file.fd, chunk.data(), want, file.offset + static_cast<std::int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return false;  // a read error, or the file shrank
    auto [ec, written] =
        co_await asio::async_write(stream, asio::buffer(chunk.data(), static_cast<std::size_t>(n)), eachPiece, kToken);
    if (ec) co_return false;
    done += static_cast<std::uint64_t>(n);
  }
  co_return true;
}

}  // namespace

template <class Stream>
asio::awaitable<bool> writeAnswer(Stream& stream, Answer& answer, bool head, bool keepAlive, unsigned version,
                                  const std::function<void()>& tookSome) {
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
      const bool sent = co_await sendFile(stream, answer.file, tookSome);
      holdPackets(stream, false);
      co_return sent;
    } else {
      co_return co_await sendChunks(stream, answer.file, tookSome);
    }
  }
  // Piece by piece, each as much as the socket takes.
  while (!serializer.is_done()) {
    auto [ec, n] = co_await http::async_write_some(stream, serializer, kToken);
    if (ec) co_return false;
    tookSome();
  }
  co_return true;
}

// The two transports' writers, which the sessions (connection.cpp) call.
template asio::awaitable<bool> writeAnswer(beast::tcp_stream&, Answer&, bool, bool, unsigned,
                                          const std::function<void()>&);
template asio::awaitable<bool> writeAnswer(TlsStream&, Answer&, bool, bool, unsigned, const std::function<void()>&);

}  // namespace quillery::helper
