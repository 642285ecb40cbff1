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

// Reads the last piece of the body, the `count` bytes at `offset`, into
// `piece`, and then checks the file against what it was when the answer
// began: how many bytes may go out. All of them when the file is unchanged;
// when it shrank, those it still holds (the answer ends short after them, as
// when an earlier piece finds the end); none when it changed otherwise.
std::size_t readLastPiece(const FileBody& file, std::int64_t offset, std::size_t count, std::vector<char>& piece) {
  piece.resize(count);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(file.fd, piece.data() + done, count - done, offset + static_cast<std::int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) return done;
    done += static_cast<std::size_t>(n);
  }
  return !file.unchanged || file.unchanged() ? count : 0;
}

// How much of a piece the peer has taken: each write that took some counts
// as the peer taking a byte again (the idle limit starts over).
auto eachPieceTaken(const std::function<void()>& tookSome) {
  return [&tookSome](const beast::error_code& ec, std::size_t written) -> std::size_t {
    if (written > 0) tookSome();
    return asio::transfer_all()(ec, written);
  };
}

// The body's bytes from the file to the socket (see io::sendFileSome and
// io::copyFileSome). A file that shrank under it ends the answer short, and
// the connection with it; so does one that changed, which is checked once
// its last piece is read and before that piece goes out.
asio::awaitable<bool> sendFile(beast::tcp_stream& stream, const FileBody& file, const std::function<void()>& tookSome) {
  tcp::socket& socket = stream.socket();
  const auto send = file.sealed ? io::sendFileSome : io::copyFileSome;
  std::int64_t offset = file.offset;
  const std::int64_t end = file.offset + static_cast<std::int64_t>(file.length);
  const std::int64_t lastPiece =
      file.unchanged ? std::max(file.offset, end - static_cast<std::int64_t>(kFileChunk)) : end;
  while (offset < lastPiece) {
    switch (send(socket.native_handle(), file.fd, offset, static_cast<std::uint64_t>(lastPiece - offset))) {
      case io::Sent::some:
        tookSome();
        if (file.sent) file.sent(static_cast<std::uint64_t>(offset - file.offset));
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
  if (lastPiece == end) co_return true;
  std::vector<char> piece;
  const auto count = static_cast<std::size_t>(end - offset);
  const std::size_t sendable = readLastPiece(file, offset, count, piece);
  auto [ec, n] =
      co_await asio::async_write(socket, asio::buffer(piece.data(), sendable), eachPieceTaken(tookSome), kToken);
  if (ec || sendable < count) co_return false;
  if (file.sent) file.sent(file.length);
  co_return true;
}

// The body's bytes from the file in bounded pieces, for a stream sendfile(2)
// cannot write to (TLS): memory per answer stays one piece whatever the
// file's size and however slowly the client reads.
template <class Stream>
asio::awaitable<bool> sendChunks(Stream& stream, const FileBody& file, const std::function<void()>& tookSome) {
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, file.length)));
  std::uint64_t done = 0;
  while (done < file.length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), file.length - done));
    const std::int64_t at = file.offset + static_cast<std::int64_t>(done);
    ssize_t n = 0;
    if (file.unchanged && done + want == file.length) {
      // The last piece: checked against the file before it goes out.
      n = static_cast<ssize_t>(readLastPiece(file, at, want, chunk));
      if (static_cast<std::size_t>(n) < want) {
        (void)co_await asio::async_write(stream, asio::buffer(chunk.data(), static_cast<std::size_t>(n)),
                                         eachPieceTaken(tookSome), kToken);
        co_return false;
      }
    } else {
      n = ::pread(file.fd, chunk.data(), want, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) co_return false;  // a read error, or the file shrank
    }
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(chunk.data(), static_cast<std::size_t>(n)),
                                                    eachPieceTaken(tookSome), kToken);
    if (ec) co_return false;
    done += static_cast<std::uint64_t>(n);
    if (file.sent) file.sent(done);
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
