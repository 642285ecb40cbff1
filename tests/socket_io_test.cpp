// The server's socket calls, whichever platform file the build chose: the
// flags of accepted sockets, and file bodies, sent and copied, to a reader
// that is slow, that closes mid-body, or that asks for more than the file
// holds; and a copied body against a file truncated under it.
#include "helper/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "base/fd.h"
#include "support/wait.h"

namespace quillery::helper {
namespace {

// A connected pair over loopback: `served` from acceptConnection, `client`
// an ordinary blocking socket whose reads wait at most the limit.
struct Pair {
  Fd client;
  Fd served;
};

Pair connected() {
  Pair pair;
  const Fd listener(io::tcpSocket());
  EXPECT_GE(listener.get(), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  pair.client = Fd(io::tcpSocket());
  const timeval limit{quillery::testing::kWaitLimit.count(), 0};
  EXPECT_EQ(::setsockopt(pair.client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  EXPECT_EQ(::connect(pair.client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  pair.served = Fd(io::acceptConnection(listener.get()));
  EXPECT_GE(pair.served.get(), 0);
  return pair;
}

// An unlinked file of `size` bytes that never repeat within 251.
Fd patternFile(std::size_t size, std::string& bytes) {
  bytes.resize(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  Fd fd(::dup(::fileno(file)));
  std::fclose(file);
  EXPECT_TRUE(writeAll(fd.get(), bytes));
  return fd;
}

using SendSome = io::Sent (*)(int, int, std::int64_t&, std::uint64_t);

// Both ways of sending a file body: by reference to its pages where the
// system can, and through a copy.
struct Sender {
  const char* name;
  SendSome sendSome;
};
constexpr Sender kSenders[] = {{"sendFileSome", io::sendFileSome}, {"copyFileSome", io::copyFileSome}};

// Sends [offset, offset + count) of `file` to `socket`, waiting whenever the
// socket takes nothing; the last result (some when all went out). A "some"
// that sent nothing, or a send not through by the limit, fails the test
// instead of spinning for ever.
io::Sent sendAll(SendSome sendSome, int socket, int file, std::int64_t offset, std::uint64_t count,
                 int* waits = nullptr) {
  const std::int64_t end = offset + static_cast<std::int64_t>(count);
  const auto giveUp = std::chrono::steady_clock::now() + quillery::testing::kWaitLimit;
  while (offset < end) {
    const std::int64_t before = offset;
    const io::Sent sent = sendSome(socket, file, offset, static_cast<std::uint64_t>(end - offset));
    if (sent == io::Sent::ended) return sent;
    if (sent == io::Sent::some && offset <= before) {
      ADD_FAILURE() << "the send said it sent some of [" << before << ", " << end << ") and sent nothing";
      return sent;
    }
    if (std::chrono::steady_clock::now() > giveUp) {
      ADD_FAILURE() << "the send was not through within " << quillery::testing::kWaitLimit.count() << " s: at "
                    << offset << " of " << end;
      return sent;
    }
    if (sent == io::Sent::wouldBlock) {
      if (waits != nullptr) ++*waits;
      pollfd writable{socket, POLLOUT, 0};
      // A reader that stopped fails the test instead of hanging it.
      const auto limit = std::chrono::milliseconds(quillery::testing::kWaitLimit);
      if (::poll(&writable, 1, static_cast<int>(limit.count())) != 1) return io::Sent::wouldBlock;
    }
  }
  return io::Sent::some;
}

std::string readToEnd(int socket, std::size_t piece) {
  std::string got;
  std::string buffer(piece, '\0');
  while (true) {
    const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (n <= 0) return got;
    got.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

TEST(SocketIO, AcceptedConnectionsAreNonBlockingAndCloseOnExec) {
  const Pair pair = connected();
  EXPECT_TRUE(::fcntl(pair.served.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(pair.served.get(), F_GETFL) & O_NONBLOCK);
}

TEST(SocketIO, AFileBodyLongerThanTheSocketBuffersReachesASlowReaderWhole) {
  std::string bytes;
  const Fd file = patternFile(32 << 20, bytes);
  for (const Sender& sender : kSenders) {
    SCOPED_TRACE(sender.name);
    Pair pair = connected();
    // From an offset, to an end short of the file's, as a face of a collection.
    const std::int64_t offset = 1001;
    const std::uint64_t count = bytes.size() - 2002;
    // Until the reader starts, the socket fills and must say so.
    std::int64_t at = offset;
    io::Sent sent = io::Sent::some;
    const auto giveUp = std::chrono::steady_clock::now() + quillery::testing::kWaitLimit;
    while (sent == io::Sent::some && std::chrono::steady_clock::now() < giveUp) {
      sent = sender.sendSome(pair.served.get(), file.get(), at, count);
    }
    ASSERT_EQ(sent, io::Sent::wouldBlock) << "the socket never filled";
    // A reader taking small pieces: the sender waits many times.
    std::string got;
    std::thread reader([&] { got = readToEnd(pair.client.get(), 1024); });
    int waits = 0;
    EXPECT_EQ(sendAll(sender.sendSome, pair.served.get(), file.get(), at,
                      count - static_cast<std::uint64_t>(at - offset), &waits),
              io::Sent::some);
    ::shutdown(pair.served.get(), SHUT_WR);
    reader.join();
    EXPECT_GT(waits, 0);
    ASSERT_EQ(got.size(), count);
    EXPECT_TRUE(got == bytes.substr(static_cast<std::size_t>(offset), count)) << "the bytes differ";
  }
}

TEST(SocketIO, AFileShorterThanTheBodyEndsTheSendAfterWhatItHolds) {
  std::string bytes;
  const Fd file = patternFile(1000, bytes);
  for (const Sender& sender : kSenders) {
    SCOPED_TRACE(sender.name);
    Pair pair = connected();
    EXPECT_EQ(sendAll(sender.sendSome, pair.served.get(), file.get(), 0, 2000), io::Sent::ended);
    ::shutdown(pair.served.get(), SHUT_WR);
    EXPECT_EQ(readToEnd(pair.client.get(), 4096), bytes);
  }
}

TEST(SocketIO, ACopiedBodyIsNotChangedByATruncationOfTheFileBeforeThePeerReadsIt) {
  // sendfile(2) hands the socket the file's pages: a truncation zeroes the
  // rest of the page it cuts, under bytes still waiting in the socket. A
  // copy is the file as it was.
  std::string bytes;
  const Fd file = patternFile(13508, bytes);
  Pair pair = connected();
  ASSERT_EQ(sendAll(io::copyFileSome, pair.served.get(), file.get(), 0, bytes.size()), io::Sent::some);
  ASSERT_EQ(::ftruncate(file.get(), 12), 0);
  ::shutdown(pair.served.get(), SHUT_WR);
  EXPECT_TRUE(readToEnd(pair.client.get(), 4096) == bytes) << "the bytes differ";
}

TEST(SocketIO, AReaderThatClosesMidBodyEndsTheSendWithoutASignal) {
  // As the program and the server's runtime make it at their start.
  ignoreBrokenPipes();
  std::string bytes;
  const Fd file = patternFile(32 << 20, bytes);
  for (const Sender& sender : kSenders) {
    SCOPED_TRACE(sender.name);
    Pair pair = connected();
    std::string some(4096, '\0');
    std::int64_t at = 0;
    ASSERT_EQ(sender.sendSome(pair.served.get(), file.get(), at, bytes.size()), io::Sent::some);
    ASSERT_GT(::recv(pair.client.get(), some.data(), some.size(), 0), 0);
    // Its FIN, then its reset (bytes are unread): a write fails with EPIPE,
    // the case that raises SIGPIPE.
    ::shutdown(pair.client.get(), SHUT_WR);
    pair.client.reset();
    EXPECT_EQ(sendAll(sender.sendSome, pair.served.get(), file.get(), at,
                      bytes.size() - static_cast<std::uint64_t>(at)),
              io::Sent::ended);
  }
}

}  // namespace
}  // namespace quillery::helper
