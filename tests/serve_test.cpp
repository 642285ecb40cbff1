// The HTTP server under the Helper: malformed and hostile input, keep-alive
// and its limits, large answers, the graceful stop and running out of
// descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "helper/body.h"
#include "helper/helper.h"
#include "helper/runtime.h"
#include "helper/socket_io.h"
#include "support/api_server.h"
#include "support/certificates.h"
#include "support/descriptors.h"
#include "support/font_writer.h"
#include "support/wait.h"

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

namespace quillery::helper {
namespace {

using quillery::testing::Client;
using quillery::testing::fetch;
using quillery::testing::Reply;
using quillery::testing::requestText;
using quillery::testing::RunningHelper;
using quillery::testing::waitFor;
namespace fs = std::filesystem;

Options basicOptions() {
  Options options;
  options.Scan = [] {
    fonts::Result result;
    result.OS = "linux";
    result.How = "folders";
    return result;
  };
  options.Version = "0.1.3";
  return options;
}

std::string hostOf(int port) { return "Host: 127.0.0.1:" + std::to_string(port); }

// Whether a hello sent on `client` is answered 200.
bool answersHello(Client& client, int port) {
  if (!client.send(requestText("GET", "/v1/hello", {hostOf(port)}))) return false;
  const std::optional<Reply> reply = client.read();
  return reply && reply->result_int() == 200;
}

TEST(Serve, AnswersOrClosesOnMalformedAndUnusualRequests) {
  RunningHelper server(basicOptions());
  const int port = server.port();
  const std::string host = hostOf(port);
  const std::string hello = requestText("GET", "/v1/hello", {host});
  struct Row {
    std::string name;
    std::string bytes;
    std::vector<int> statuses;  // the answers, in order
    bool closes;                // the server closes the connection afterwards
  };
  const Row rows[] = {
      {"not HTTP", "GARBAGE\r\n\r\n", {400}, true},
      {"unknown version", "GET /v1/hello HTTP/9.9\r\n" + host + "\r\n\r\n", {400}, true},
      {"header line without a colon", "GET /v1/hello HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", {400}, true},
      {"NUL byte in a header value", "GET /v1/hello HTTP/1.1\r\n" + host + "\r\nX-A: a" + std::string(1, '\0') + "b\r\n\r\n",
       {400}, true},
      {"NUL byte in the Origin", "GET /v1/hello HTTP/1.1\r\n" + host + "\r\nOrigin: https://quillery.app" +
       std::string(1, '\0') + "\r\n\r\n", {400}, true},
      {"head just under 1 MiB", requestText("GET", "/v1/hello", {host, "X-Big: " + std::string(1024 * 1024 - 200, 'a')}),
       {200}, false},
      {"head over 1 MiB", requestText("GET", "/v1/hello", {host, "X-Big: " + std::string(1024 * 1024, 'a')}), {431},
       true},
      {"body on GET, then the next request",
       "GET /v1/hello HTTP/1.1\r\n" + host + "\r\nContent-Length: 5\r\n\r\nhello" + hello, {200, 200}, false},
      {"chunked body on GET, then the next request",
       "GET /v1/hello HTTP/1.1\r\n" + host + "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + hello,
       {200, 200}, false},
      {"three requests in one write",
       hello + requestText("HEAD", "/v1/fonts", {host}) + requestText("GET", "/v1/ping.gif", {host}), {200, 200, 200},
       false},
      {"connection close", requestText("GET", "/v1/hello", {host, "Connection: close"}), {200}, true},
      {"HTTP/1.0 without keep-alive", "GET /v1/hello HTTP/1.0\r\n" + host + "\r\n\r\n", {200}, true},
      {"HTTP/1.0 without a host", "GET /v1/hello HTTP/1.0\r\n\r\n", {421}, true},
      {"CONNECT, then the next request", "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n" + hello,
       {405, 200}, false},
      {"authority form but for CONNECT", "GET 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n" + host + "\r\n\r\n",
       {400}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Client client(port);
    ASSERT_TRUE(client.send(row.bytes));
    const bool heads[] = {false, true, false};
    for (std::size_t i = 0; i < row.statuses.size(); ++i) {
      const bool head = row.name == "three requests in one write" && heads[i];
      const std::optional<Reply> reply = client.read(head);
      ASSERT_TRUE(reply) << "answer " << i;
      EXPECT_EQ(static_cast<int>(reply->result_int()), row.statuses[i]);
    }
    if (row.closes) {
      EXPECT_TRUE(client.closedByServer());
    } else {
      // Still usable for one more request.
      ASSERT_TRUE(client.send(hello));
      const std::optional<Reply> again = client.read();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->result_int(), 200u);
    }
  }
}

// No route reads a body: the answer goes out once the head is read, a short
// body is dropped after it within the idle limit, and a long or missing one
// closes the connection instead of holding it for ever.
TEST(Serve, AnswersOnceTheHeadIsReadWhateverTheBodyDoes) {
  Options options = basicOptions();
  options.limits.headers = std::chrono::hours(1);
  options.limits.idle = std::chrono::milliseconds(50);  // the wait for a body that never comes
  RunningHelper server(std::move(options));
  const int port = server.port();
  const std::string host = hostOf(port);
  const std::string hello = requestText("GET", "/v1/hello", {host});
  const std::string bodyOf256KiB(256 * 1024, 'b');
  struct Row {
    std::string name;
    std::string bytes;
    int status;
    bool keepAlive;  // what the answer says
    bool usable;     // a further request on the connection is answered
  };
  const Row rows[] = {
      {"chunked GET with nothing after the head",
       requestText("GET", "/v1/hello", {host, "Transfer-Encoding: chunked"}), 200, true, false},
      {"GET with a body of 10^12 bytes that never comes",
       requestText("GET", "/v1/hello", {host, "Content-Length: 1000000000000"}), 200, false, false},
      {"POST of 10 bytes that never come", requestText("POST", "/v1/hello", {host, "Content-Length: 10"}), 405, true,
       false},
      {"GET with a body of 256 KiB", requestText("GET", "/v1/hello", {host, "Content-Length: 262144"}) + bodyOf256KiB,
       200, true, true},
      {"GET with a body of 256 KiB and one byte, sent whole",
       requestText("GET", "/v1/hello", {host, "Content-Length: 262145"}) + bodyOf256KiB + "b", 200, false, false},
      {"chunked GET with a body over 256 KiB",
       requestText("GET", "/v1/hello", {host, "Transfer-Encoding: chunked"}) + "40001\r\n" + bodyOf256KiB +
           "b\r\n0\r\n\r\n",
       200, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Client client(port);
    ASSERT_TRUE(client.send(row.bytes));
    const std::optional<Reply> reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(static_cast<int>(reply->result_int()), row.status);
    EXPECT_EQ(reply->keep_alive(), row.keepAlive);
    if (row.usable) {
      ASSERT_TRUE(client.send(hello));
      const std::optional<Reply> again = client.read();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->result_int(), 200u);
    } else {
      EXPECT_TRUE(client.closedByServer());
    }
  }
}

// A font file that shrank after its answer's length was set ends the answer
// short of that length: the connection must close there, or the next
// answer's bytes would be taken for the rest of the body.
TEST(Serve, AFileAnswerCutShortByAShrunkFileClosesTheConnection) {
  quillery::testing::TempDir dir;
  const std::string path = dir.write("shrinking.ttf", quillery::testing::ByteVector(4096, 'f'));
  const fonts::Face face = quillery::testing::wholeFileFace(path, "shrinking");
  const auto ref = std::make_shared<const fonts::Face>(face);
  Options options = basicOptions();
  options.Scan = [ref] { return quillery::testing::oneFamily("Shrinking", {ref}); };
  // Opened at its full length, then cut by a few bytes before it is sent.
  options.reads.file = [](const fonts::Face& face) {
    std::optional<fonts::FaceFile> file = fonts::FileOf(face);
    if (file) fs::resize_file(face.Path, 4096 - 16);
    return file;
  };
  RunningHelper server(std::move(options));
  const int port = server.port();
  ASSERT_TRUE(server.helper().read(false));

  // Both requests in one write: were the connection kept, the hello's answer
  // would follow the bytes the file still holds, read as the body's rest.
  Client client(port);
  const int fd = client.socket().native_handle();
  const timeval limit{30, 0};  // no answer comes anywhere near this late
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ASSERT_TRUE(client.send(requestText("GET", "/v1/file/" + FaceID(face), {hostOf(port)}) +
                          requestText("GET", "/v1/hello", {hostOf(port)})));
  client.socket().native_non_blocking(false);  // the waits below are the receive limit's
  std::string got;
  std::array<char, 8192> some;
  ssize_t n = 0;
  while ((n = ::recv(fd, some.data(), some.size(), 0)) > 0) {
    got.append(some.data(), static_cast<std::size_t>(n));
    if (got.find("HTTP/1.1", 1) != std::string::npos) break;  // a second answer
  }
  const bool ended = n == 0 || (n < 0 && errno == ECONNRESET);
  EXPECT_TRUE(ended) << "the connection was kept after the answer cut short";
  const std::size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  const std::string body = got.substr(head + 4);
  EXPECT_EQ(body.size(), 4096u - 16);
  EXPECT_EQ(body.find_first_not_of('f'), std::string::npos)
      << "after the bytes the file holds came \"" << body.substr(body.find_first_not_of('f'), 40) << '"';
}

// A TLS client that sends one request and reads until the connection ends:
// what came, the head included.
std::string tlsReadAll(int port, const std::string& request) {
  boost::asio::io_context io;
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, context);
  auto limited = [&](auto start) { return quillery::testing::limited(io, stream.next_layer(), start); };
  const boost::asio::ip::tcp::endpoint to{boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)};
  if (limited([&](auto handler) { stream.lowest_layer().async_connect(to, handler); }) ||
      limited([&](auto handler) { stream.async_handshake(boost::asio::ssl::stream_base::client, handler); }) ||
      limited([&](auto handler) { boost::asio::async_write(stream, boost::asio::buffer(request), handler); })) {
    return {};
  }
  std::string got;
  std::array<char, 65536> some;
  for (;;) {
    std::size_t n = 0;
    const auto ec = limited([&](auto handler) {
      stream.async_read_some(boost::asio::buffer(some), [&n, handler](const boost::system::error_code& e, std::size_t k) mutable {
        n = k;
        handler(e, k);
      });
    });
    got.append(some.data(), n);
    if (ec) return got;
  }
}

// A font file rewritten in place (same size, same inode, new bytes) after
// the first piece of its answer went out never arrives as a whole answer:
// the connection ends before the last byte, over plain HTTP and over TLS.
TEST(Serve, AFileRewrittenInPlaceMidAnswerEndsTheAnswerShort) {
  constexpr std::size_t kSize = 4 << 20;  // many pieces
  quillery::testing::TempDir dir;
  const std::string path = dir.write("rewritten.ttf", quillery::testing::ByteVector(kSize, 'o'));
  // Stamped well before the rewrite, so that a clock's coarse tick cannot
  // give the rewrite the same modification time.
  fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
  const fonts::Face face = quillery::testing::wholeFileFace(path, "rewritten");
  const auto ref = std::make_shared<const fonts::Face>(face);
  Options options = basicOptions();
  options.Scan = [ref] { return quillery::testing::oneFamily("Rewritten", {ref}); };
  std::atomic<int> rewrites{0};
  options.filePieceSent = [&](std::uint64_t) {
    if (rewrites.fetch_add(1) != 0) return;
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);  // in place: no truncation
    file << std::string(kSize, 'n');
  };
  const CertificatePtr certificate = quillery::testing::makeCertificate("rewritten");
  RunningHelper plain(options);
  RunningHelper tls(options, [certificate] { return certificate; });
  ASSERT_TRUE(plain.helper().read(false));
  ASSERT_TRUE(tls.helper().read(false));
  const std::string target = "/v1/file/" + FaceID(face);

  for (const bool overTls : {false, true}) {
    SCOPED_TRACE(overTls ? "TLS" : "plain");
    rewrites = 0;
    {
      std::ofstream(path, std::ios::binary) << std::string(kSize, 'o');
    }
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
    std::string got;
    if (overTls) {
      got = tlsReadAll(tls.port(), requestText("GET", target, {hostOf(tls.port()), "Connection: close"}));
    } else {
      Client client(plain.port());
      ASSERT_TRUE(client.send(requestText("GET", target, {hostOf(plain.port()), "Connection: close"})));
      std::array<char, 65536> some;
      boost::system::error_code ec;
      while (std::size_t n = client.readSome(boost::asio::buffer(some), ec)) got.append(some.data(), n);
    }
    const std::size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << got.substr(0, 200);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, head);
    EXPECT_NE(got.find("Content-Length: " + std::to_string(kSize)), std::string::npos) << got.substr(0, head);
    EXPECT_GE(rewrites.load(), 1);
    const std::size_t body = got.size() - head - 4;
    EXPECT_LT(body, kSize) << "the whole body came, " << std::count(got.begin() + static_cast<std::ptrdiff_t>(head) + 4, got.end(), 'o')
                           << " bytes of it from before the rewrite";
  }
}

TEST(Serve, CutsSlowHeadsAndIdleConnectionsAtTheirLimits) {
  // One limit short, the other an hour, so that each cut shows which limit
  // made it; the outcome does not depend on how short the short one is.
  constexpr std::chrono::milliseconds kShort{50};
  constexpr std::chrono::hours kLong{1};
  {
    Options options = basicOptions();
    options.limits.headers = kShort;
    options.limits.idle = kLong;
    RunningHelper server(std::move(options));
    const int port = server.port();

    Client silent(port);  // never sends a byte
    EXPECT_TRUE(silent.closedByServer());

    Client slow(port);
    ASSERT_TRUE(slow.send("GET /v1/hello HTTP/1.1\r\n" + hostOf(port) + "\r\n"));  // the blank line never comes
    EXPECT_TRUE(slow.closedByServer());

    Client slowSecond(port);  // the same on a kept-alive connection's second request
    ASSERT_TRUE(slowSecond.send(requestText("GET", "/v1/hello", {hostOf(port)})));
    ASSERT_TRUE(slowSecond.read());
    ASSERT_TRUE(slowSecond.send("GET /v1/hello HTTP/1.1\r\n"));
    EXPECT_TRUE(slowSecond.closedByServer());
  }
  Options options = basicOptions();
  options.limits.headers = kLong;
  options.limits.idle = kShort;
  RunningHelper server(std::move(options));
  Client idle(server.port());
  ASSERT_TRUE(idle.send(requestText("GET", "/v1/hello", {hostOf(server.port())})));
  ASSERT_TRUE(idle.read());
  EXPECT_TRUE(idle.closedByServer());
}

std::size_t openSockets() {
  const std::vector<int> open = quillery::testing::openDescriptors();
  return static_cast<std::size_t>(std::count_if(open.begin(), open.end(), quillery::testing::isSocket));
}

TEST(Serve, AfterItsLastAnswerAConnectionLingersForABoundedTime) {
  // The client reads the answer and its end, and then neither sends nor
  // closes: the linger's own limit must close the server's end (the header
  // and idle limits are an hour away).
  Options options = basicOptions();
  options.limits.headers = std::chrono::hours(1);
  options.limits.idle = std::chrono::hours(1);
  RunningHelper server(std::move(options));
  const int port = server.port();
  const std::string lastRequests[] = {
      requestText("GET", "/v1/hello", {hostOf(port), "Connection: close"}),
      "GET /v1/hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",  // answered 400 by the server itself
  };
  for (const std::string& request : lastRequests) {
    SCOPED_TRACE(request);
    const std::size_t before = openSockets();
    Client client(port);
    ASSERT_TRUE(client.send(request));
    ASSERT_TRUE(client.read());
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(waitFor([&] { return openSockets() <= before + 1; }, "the close of the server's end of the connection"));
    EXPECT_EQ(openSockets(), before + 1);
  }
}

// A face whose "file" is 64 MiB and a catalogue of 32 MiB, so that their
// answers outlast the socket buffers.
struct BigFile {
  BigFile() : path(fs::temp_directory_path() / ("serve_test." + std::to_string(getpid()))) {
    std::ofstream(path) << "x";
    fs::resize_file(path, kSize);  // sparse: nothing but zeros
    fonts::Face face;
    face.Path = path.string();
    face.File = quillery::testing::fileIDOf(face.Path);
    face.Kind = "ttf";
    face.FullName = "big";
    faceRef = std::make_shared<const fonts::Face>(face);
    id = FaceID(face);
  }
  ~BigFile() { fs::remove(path); }
  Options options() const {
    Options options = basicOptions();
    options.Scan = [face = faceRef] {
      fonts::Result result;
      result.OS = "linux";
      fonts::Family family;
      family.Name = std::string(32 << 20, 'n');
      family.Faces.push_back(face);
      result.Families.push_back(family);
      return result;
    };
    return options;
  }
  static constexpr std::uintmax_t kSize = 64 << 20;
  fs::path path;
  fonts::FaceRef faceRef;
  std::string id;
};

TEST(Serve, ALargeAnswerBlocksNoOtherConnectionAndADisconnectMidAnswerLeaksNothing) {
  BigFile big;
  Options options = big.options();
  options.ioThreads = 1;  // a write that blocked would stall every connection
  RunningHelper server(std::move(options));
  const int port = server.port();
  ASSERT_TRUE(server.helper().read(false));
  const std::size_t before = openSockets();
  // Both go out from a file, the sealed catalogue file and the font file.
  for (const std::string& target : {"/v1/file/" + big.id, std::string("/v1/fonts")}) {
    SCOPED_TRACE(target);
    Client reader(port);  // asks for a large answer and reads only a little of it
    ASSERT_TRUE(reader.send(requestText("GET", target, {hostOf(port)})));
    std::array<char, 1024> some;
    ASSERT_GT(reader.readSome(boost::asio::buffer(some)), 0u);

    const std::optional<Reply> hello = fetch(port, "GET", "/v1/hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->result_int(), 200u);
  }  // gone mid-answer

  EXPECT_EQ(fetch(port, "GET", "/v1/hello")->result_int(), 200u);
  // The server notices at its next write and drops the connection.
  ASSERT_TRUE(waitFor([&] { return openSockets() <= before; }, "the close of the connection dropped mid-answer"));
  ASSERT_EQ(openSockets(), before);

  const std::optional<Reply> whole = fetch(port, "GET", "/v1/file/" + big.id);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body().size(), std::size_t{64} << 20);
  const std::optional<Reply> fonts = fetch(port, "GET", "/v1/fonts");
  ASSERT_TRUE(fonts);
  EXPECT_EQ(fonts->body(), server.helper().last()->fontsAnswer->view());
}

TEST(Serve, AStopClosesTheListenerAndIdleConnectionsAndLetsBusyOnesFinish) {
  std::mutex mu;
  std::condition_variable changed;
  bool held = true;
  int scans = 0;
  Options options = basicOptions();
  options.Scan = [&] {
    std::unique_lock lock(mu);
    ++scans;
    changed.notify_all();
    // Let go by the test, or at the limit by a test that has failed.
    changed.wait_for(lock, quillery::testing::kWaitLimit, [&] { return !held; });
    fonts::Result result;
    result.OS = "linux";
    return result;
  };
  RunningHelper server(std::move(options));
  const int port = server.port();

  Client idle(port);
  ASSERT_TRUE(idle.send(requestText("GET", "/v1/hello", {hostOf(port)})));
  ASSERT_TRUE(idle.read());
  Client busy(port);
  ASSERT_TRUE(busy.send(requestText("GET", "/v1/fonts", {hostOf(port)})));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, quillery::testing::kWaitLimit, [&] { return scans == 1; }))
        << "the scan of the busy request never started";
  }

  EXPECT_TRUE(server.stop());  // returns while the busy request still waits
  EXPECT_TRUE(idle.closedByServer());
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket refused(io);
  boost::system::error_code ec;
  refused.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);

  {
    std::lock_guard lock(mu);
    held = false;
    changed.notify_all();
  }
  const std::optional<Reply> answer = busy.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200u);
  EXPECT_FALSE(answer->keep_alive());
  EXPECT_TRUE(busy.closedByServer());
}

TEST(Serve, AConnectionBusyWritingAtTheStopFinishesItsAnswerAndServesNothingMore) {
  BigFile big;
  RunningHelper server(big.options());
  const int port = server.port();
  ASSERT_TRUE(server.helper().read(false));
  Client busy(port);
  ASSERT_TRUE(busy.send(requestText("GET", "/v1/file/" + big.id, {hostOf(port)})));
  std::array<char, 64 * 1024> some;
  std::size_t got = busy.readSome(boost::asio::buffer(some));  // the answer is on its way
  ASSERT_GT(got, 0u);

  EXPECT_TRUE(server.stop());
  // Asked before the answer is through; nothing answers it.
  ASSERT_TRUE(busy.send(requestText("GET", "/v1/hello", {hostOf(port)})));
  std::string tail;
  boost::system::error_code ec;
  while (!ec) {
    const std::size_t n = busy.readSome(boost::asio::buffer(some), ec);
    got += n;
    tail.append(some.data(), n);
    if (tail.size() > 8192) tail.erase(0, tail.size() - 4096);  // the last bytes only
  }
  EXPECT_EQ(ec, boost::asio::error::eof);  // closed by the server, not at the client's time limit
  EXPECT_GT(got, BigFile::kSize);          // the whole file, after its head
  EXPECT_EQ(tail.find("HTTP/1.1"), std::string::npos) << "a request after the stop was answered";
}

// Resident memory of this process in bytes (from /proc).
std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A client that asks for a file over TLS, trusting anything. Each step
// waits at most the limit of quillery::testing::limited.
class TlsReader {
 public:
  TlsReader(int port, const std::string& request) : context_(boost::asio::ssl::context::tls_client), stream_(io_, context_) {
    const boost::asio::ip::tcp::endpoint to{boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)};
    sent_ = !limited([&](auto handler) { stream_.lowest_layer().async_connect(to, handler); }) &&
            !limited([&](auto handler) { stream_.async_handshake(boost::asio::ssl::stream_base::client, handler); }) &&
            !limited([&](auto handler) { boost::asio::async_write(stream_, boost::asio::buffer(request), handler); });
  }
  // Bytes read; 0 when the request never went out, the connection ended or
  // nothing came in time.
  std::size_t readSome() {
    std::array<char, 1024> some;
    std::size_t got = 0;
    if (!sent_) return 0;
    limited([&](auto handler) {
      stream_.async_read_some(boost::asio::buffer(some), [&got, handler](const boost::system::error_code& ec, std::size_t n) mutable {
        got = n;
        handler(ec, n);
      });
    });
    return got;
  }

 private:
  template <class Start>
  boost::system::error_code limited(Start start) {
    return quillery::testing::limited(io_, stream_.next_layer(), std::move(start));
  }

  bool sent_ = false;
  boost::asio::io_context io_;
  boost::asio::ssl::context context_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
};

TEST(Serve, AFileAnswerHoldsAPieceOfTheFileAtMostWhateverItsSizeAndTheClientsPace) {
  // A sparse font file of 1 GiB, asked for by clients that read almost none
  // of it, over plain HTTP and HTTPS (both send pieces read from the file).
  if (!fs::exists("/proc/self/statm")) GTEST_SKIP() << "needs /proc";
  constexpr std::uintmax_t kFile = std::uintmax_t{1} << 30;
  constexpr std::size_t kBound = 256 << 20;  // well under one copy of the file
  quillery::testing::TempDir dir;
  const std::string path = dir.path() + "/huge.ttf";
  std::ofstream(path) << "x";
  fs::resize_file(path, kFile);
  const fonts::Face face = quillery::testing::wholeFileFace(path, "huge");
  const auto ref = std::make_shared<const fonts::Face>(face);
  Options options = basicOptions();
  options.Scan = [ref] { return quillery::testing::oneFamily("Huge", {ref}); };
  const CertificatePtr certificate = quillery::testing::makeCertificate("huge");
  RunningHelper plain(options);
  RunningHelper tls(options, [certificate] { return certificate; });
  ASSERT_TRUE(plain.helper().read(false));
  ASSERT_TRUE(tls.helper().read(false));
  const std::string target = "/v1/file/" + FaceID(face);

  const std::size_t before = residentBytes();
  std::vector<std::unique_ptr<Client>> plainReaders;
  std::vector<std::unique_ptr<TlsReader>> tlsReaders;
  for (int i = 0; i < 2; ++i) {
    plainReaders.push_back(std::make_unique<Client>(plain.port()));
    ASSERT_TRUE(plainReaders.back()->send(requestText("GET", target, {hostOf(plain.port())})));
    std::array<char, 1024> some;
    ASSERT_GT(plainReaders.back()->readSome(boost::asio::buffer(some)), 0u);
    tlsReaders.push_back(std::make_unique<TlsReader>(tls.port(), requestText("GET", target, {hostOf(tls.port())})));
    ASSERT_GT(tlsReaders.back()->readSome(), 0u);
  }
  const std::size_t during = residentBytes();
  EXPECT_LT(during, before + kBound) << "resident " << (before >> 20) << " MiB before, " << (during >> 20)
                                     << " MiB with four answers under way";
}

// The read buffers of all connections together stay within their bound: a
// head that would take them past it is refused, small heads still pass, and
// what a connection held is given back when it goes.
TEST(Serve, HeadsOfAllConnectionsTogetherStayWithinTheirBound) {
  constexpr std::size_t kKiB = 1024;
  Options options = basicOptions();
  options.limits.headers = std::chrono::hours(1);
  options.limits.headerBytesTotal = 1024 * kKiB;
  RunningHelper server(std::move(options));
  const int port = server.port();
  const std::string bigHead = requestText("GET", "/v1/hello", {hostOf(port), "X-Big: " + std::string(600 * kKiB, 'a')});
  {
    Client holding(port);  // a head of 600 KiB whose end never comes
    ASSERT_TRUE(holding.send("GET /v1/hello HTTP/1.1\r\n" + hostOf(port) + "\r\nX-Big: " + std::string(600 * kKiB, 'a')));
    ASSERT_TRUE(waitFor([&] { return server.helper().headBytes() >= 600 * kKiB; }, "the charge of the 600 KiB head"));

    Client big(port);
    ASSERT_TRUE(big.send(bigHead));
    const std::optional<Reply> refused = big.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result_int(), 431u);
    EXPECT_TRUE(big.closedByServer());
    EXPECT_EQ(fetch(port, "GET", "/v1/hello")->result_int(), 200u);
  }
  ASSERT_TRUE(waitFor([&] { return server.helper().headBytes() < 600 * kKiB; },
                      "the return of the charge of the 600 KiB head when its connection went"));
  Client big(port);
  ASSERT_TRUE(big.send(bigHead));
  const std::optional<Reply> served = big.read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->result_int(), 200u);
}

// A connection gives back what its read buffer held once it waits idle for
// its next request: otherwise every large head served would take its size
// from the bound for as long as its connection stays, or for good.
TEST(Serve, AnIdleConnectionGivesBackTheReadBufferOfItsLastHead) {
  constexpr std::size_t kKiB = 1024;
  Options options = basicOptions();
  options.limits.headers = std::chrono::hours(1);
  options.limits.headerBytesTotal = 1024 * kKiB;
  RunningHelper server(std::move(options));
  const int port = server.port();
  const std::string bigHead = requestText("GET", "/v1/hello", {hostOf(port), "X-Big: " + std::string(600 * kKiB, 'a')});
  Client first(port);
  ASSERT_TRUE(first.send(bigHead));
  const std::optional<Reply> served = first.read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->result_int(), 200u);
  ASSERT_TRUE(served->keep_alive());
  ASSERT_TRUE(waitFor([&] { return server.helper().headBytes() < 600 * kKiB; },
                      "the idle connection's read buffer given back to the bound"))
      << server.helper().headBytes() << " bytes still held";

  Client second(port);  // the same head again: it fits only if the first gave its bytes back
  ASSERT_TRUE(second.send(bigHead));
  const std::optional<Reply> again = second.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result_int(), 200u);
  ASSERT_TRUE(first.send(requestText("GET", "/v1/hello", {hostOf(port)})));  // still open, and served
  const std::optional<Reply> next = first.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->result_int(), 200u);
}

// The default bound over all heads is 64 MiB: 48 heads of 900 KiB whose
// ends never come (over 42 MiB with their last reads) are all held.
TEST(Serve, TheDefaultBoundOverAllHeadsHoldsFortyEightLargeOnes) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kHeads = 48;
  Options options = basicOptions();
  options.limits.headers = std::chrono::hours(1);
  ASSERT_EQ(options.limits.headerBytesTotal, Limits{}.headerBytesTotal);
  RunningHelper server(std::move(options));
  const int port = server.port();
  const std::string unended = "GET /v1/hello HTTP/1.1\r\n" + hostOf(port) + "\r\nX-Big: " + std::string(900 * kKiB, 'a');
  std::vector<std::unique_ptr<Client>> holding;
  for (std::size_t i = 0; i < kHeads; ++i) {
    holding.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(holding.back()->send(unended));
  }
  ASSERT_TRUE(waitFor([&] { return server.helper().headBytes() >= kHeads * 900 * kKiB; },
                      "every head held within the bound"))
      << "the heads hold only " << server.helper().headBytes() / kKiB << " KiB: some were refused";
  EXPECT_EQ(fetch(port, "GET", "/v1/hello")->result_int(), 200u);  // a small head still fits
}

// Connections are capped, so that the descriptors left stay the scans' and
// the file reads': at the bound (here the cap, with no reserve places) a new
// connection takes the place of the oldest idle one, and when every one is
// busy it waits.
TEST(Serve, AtTheConnectionCapNewConnectionsWaitAndTheOldestIdleOneMakesRoom) {
  std::mutex mu;
  std::condition_variable changed;
  bool held = false;
  Options options = basicOptions();
  options.Scan = [&, base = options.Scan] {
    std::unique_lock lock(mu);
    changed.wait_for(lock, quillery::testing::kWaitLimit, [&] { return !held; });  // the limit: a failed test's end
    return base();
  };
  options.limits.headers = std::chrono::hours(1);
  options.limits.connections = 2;
  options.limits.reserve = 0;
  RunningHelper server(std::move(options));
  const int port = server.port();
  const std::string hello = requestText("GET", "/v1/hello", {hostOf(port)});

  Client oldest(port);
  ASSERT_TRUE(waitFor([&] { return server.helper().connections() >= 1; }, "the accept of the first connection"));
  Client older(port);
  ASSERT_TRUE(waitFor([&] { return server.helper().connections() >= 2; }, "the accept of the second connection"));

  // Both places busy with a catalogue read that waits for its scan: a third
  // connection waits in the listen queue, neither served nor refused.
  {
    std::lock_guard lock(mu);
    held = true;
  }
  const std::string fonts = requestText("GET", "/v1/fonts?fresh", {hostOf(port)});
  ASSERT_TRUE(oldest.send(fonts));
  ASSERT_TRUE(older.send(fonts));
  ASSERT_TRUE(waitFor([&] { return server.helper().waiting() >= 1; }, "a second read waiting for the held scan"));
  Client waiting(port);
  ASSERT_TRUE(waiting.send(hello));
  EXPECT_EQ(server.helper().connections(), 2u);
  {
    std::lock_guard lock(mu);
    held = false;
    changed.notify_all();
  }
  EXPECT_EQ(oldest.read()->result_int(), 200u);
  EXPECT_EQ(older.read()->result_int(), 200u);
  // The first of the two to go idle makes room (either may finish its
  // answer first), and the waiting one is served.
  const std::optional<Reply> served = waiting.read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->result_int(), 200u);
  // The one closed had its FIN before the waiting one was accepted: its
  // read ends at once, the other's is answered.
  const auto answers = [&](Client& client) { return client.send(hello) && client.read().has_value(); };
  const bool oldestKept = answers(oldest);
  const bool olderKept = answers(older);
  EXPECT_NE(oldestKept, olderKept);
  Client& kept = oldestKept ? oldest : older;

  // Both open ones idle: of those, the one accepted first makes room.
  ASSERT_TRUE(waitFor([&] { return server.helper().busy() == 0; }, "both connections idle"));
  Client newest(port);
  ASSERT_TRUE(newest.send(hello));
  const std::optional<Reply> newestServed = newest.read();
  ASSERT_TRUE(newestServed);
  EXPECT_EQ(newestServed->result_int(), 200u);
  EXPECT_TRUE(kept.closedByServer());
  EXPECT_TRUE(answers(waiting));
  EXPECT_LE(server.helper().connections(), 2u);
}

// At the cap a new connection comes in through a reserve place; once it has
// sent its head it makes room: the oldest connection silent past its grace
// goes first, since it holds a place it does not use, then the oldest
// between requests. One silent within its grace stays (its request may be on
// its way), and so does a kept-alive one while a silent one can go.
TEST(Serve, AtTheConnectionCapAConnectionThatSpeaksMakesRoomFromSilentOnesFirst) {
  struct Case {
    const char* name;
    bool silentPastGrace;
    bool silentGoes;  // else the kept-alive one goes
  };
  for (const Case& c : {Case{"a silent connection past its grace", true, true},
                        Case{"a silent connection within its grace", false, false}}) {
    SCOPED_TRACE(c.name);
    // The server's clock stands still unless the test moves it.
    std::atomic<SteadyClock::rep> clock{0};
    Options options = basicOptions();
    options.now = [&] { return SteadyClock::time_point(SteadyClock::duration(clock.load())); };
    options.limits.headers = std::chrono::hours(1);
    options.limits.connections = 2;
    RunningHelper server(std::move(options));
    const int port = server.port();
    const auto answers = [port](Client& client) { return answersHello(client, port); };
    Client silent(port);
    ASSERT_TRUE(waitFor([&] { return server.helper().connections() == 1; }, "the silent connection"));
    Client keptAlive(port);
    ASSERT_TRUE(answers(keptAlive));
    ASSERT_TRUE(waitFor([&] { return server.helper().connections() == 2 && server.helper().busy() == 0; },
                        "a silent connection and an idle one at the cap"));
    if (c.silentPastGrace) clock += SteadyClock::duration(std::chrono::seconds(1)).count();

    Client page(port);
    ASSERT_TRUE(answers(page)) << "a page's request at the cap was not answered";
    Client& gone = c.silentGoes ? silent : keptAlive;
    Client& stays = c.silentGoes ? keptAlive : silent;
    EXPECT_TRUE(gone.closedByServer());
    EXPECT_TRUE(answers(stays));
    EXPECT_TRUE(answers(page));
  }
}

// The first flight of a TLS client, its hello, as bytes to send by hand.
std::string tlsClientHello() {
  SSL_CTX* context = ::SSL_CTX_new(::TLS_client_method());
  SSL* ssl = ::SSL_new(context);
  ::SSL_set_bio(ssl, ::BIO_new(::BIO_s_mem()), ::BIO_new(::BIO_s_mem()));  // the session owns both
  (void)::SSL_connect(ssl);  // waits for the server's answer: the hello is written
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(::SSL_get_wbio(ssl), &bytes);
  std::string hello(bytes, static_cast<std::size_t>(std::max(size, 0L)));
  ::SSL_free(ssl);
  ::SSL_CTX_free(context);
  return hello;
}

// A TLS client's hello is its first byte: the connection has spoken, and at
// the cap it waits mid-handshake, never taken for one that holds its place
// in silence however long its handshake takes. A page's connection makes
// room from the silent one.
TEST(Serve, AtTheConnectionCapATlsHandshakeUnderWayIsNotTakenForSilence) {
  std::atomic<SteadyClock::rep> clock{0};
  Options options = basicOptions();
  options.now = [&] { return SteadyClock::time_point(SteadyClock::duration(clock.load())); };
  options.limits.headers = std::chrono::hours(1);
  options.limits.connections = 2;
  const CertificatePtr certificate = quillery::testing::makeCertificate("handshake");
  RunningHelper server(std::move(options), [certificate] { return certificate; });
  const int port = server.port();
  Client greeting(port);
  ASSERT_TRUE(greeting.send(tlsClientHello()));
  std::array<char, 1> some;
  ASSERT_GT(greeting.readSome(boost::asio::buffer(some)), 0u) << "the server did not answer the TLS hello";
  Client silent(port);
  ASSERT_TRUE(waitFor([&] { return server.helper().connections() == 2; }, "a handshake under way and a silent one"));
  clock += SteadyClock::duration(std::chrono::seconds(1)).count();  // both past the grace

  const std::string answer = tlsReadAll(port, requestText("GET", "/v1/hello", {hostOf(port), "Connection: close"}));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
  EXPECT_TRUE(silent.closedByServer()) << "the handshake under way was closed in place of the silent connection";
  EXPECT_TRUE(waitFor([&] { return server.helper().connections() == 1; }, "the handshake under way alone left"));
}

TEST(Serve, AtTheConnectionCapASilentConnectionIsNotClosedBeforeItsGraceEnds) {
  // The server's clock stands still unless the test moves it: connections
  // accepted on it stay within their grace however long the test takes. It
  // counts its readings too, which show the accept loop looking for room.
  std::atomic<SteadyClock::rep> clock{0};
  std::atomic<int> readings{0};
  Options options = basicOptions();
  options.now = [&] {
    ++readings;
    return SteadyClock::time_point(SteadyClock::duration(clock.load()));
  };
  options.limits.headers = std::chrono::hours(1);
  options.limits.connections = 2;
  options.limits.reserve = 0;  // the cap is the bound: the new one waits to be accepted
  RunningHelper server(std::move(options));
  const int port = server.port();
  const auto answers = [port](Client& client) { return answersHello(client, port); };
  Client older(port);
  ASSERT_TRUE(waitFor([&] { return server.helper().connections() == 1; }, "the first connection"));
  Client newer(port);
  ASSERT_TRUE(waitFor([&] { return server.helper().connections() == 2; }, "the second connection"));

  const int before = readings.load();
  Client waiting(port);
  ASSERT_TRUE(waiting.send(requestText("GET", "/v1/hello", {hostOf(port)})));
  // Two looks for room (or one that closed a connection, and the accept of
  // the waiting one in its place).
  ASSERT_TRUE(waitFor([&] { return readings.load() >= before + 2; }, "the accept loop's looks for room"));
  EXPECT_TRUE(answers(older)) << "a connection accepted a moment ago was closed before it could send";
  // Served, it is idle and makes room; the silent one, younger, stays.
  const std::optional<Reply> served = waiting.read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->result_int(), 200u);
  EXPECT_TRUE(older.closedByServer());
  EXPECT_TRUE(answers(newer));
}

// Silent clients that take every place and connect again when closed: the
// listen queue fills with connections that send nothing. Those that waited
// in it past the grace go as soon as they are taken, those within it at the
// end of their grace in a reserve place, and a page's request behind them all
// is answered, its connection taking the place of a silent one. (Each held
// for its grace after its accept, those before it would keep the page
// waiting for longer than the test waits.)
TEST(Serve, AtTheConnectionCapSilentConnectionsInTheQueueLetAPageBehindThemThrough) {
  constexpr std::size_t kQueued = 150;
  Options options = basicOptions();
  options.limits.headers = std::chrono::hours(1);
  options.limits.connections = 1;
  options.limits.reserve = 1;
  RunningHelper server(std::move(options));
  const int port = server.port();
  Client holder(port);
  ASSERT_TRUE(waitFor([&] { return server.helper().connections() == 1; }, "the silent holder's accept"));
  std::vector<std::unique_ptr<Client>> queued;
  for (std::size_t i = 0; i < kQueued; ++i) queued.push_back(std::make_unique<Client>(port));
  Client page(port);
  ASSERT_TRUE(page.send(requestText("GET", "/v1/hello", {hostOf(port)})));
  const std::optional<Reply> reply = page.read();
  ASSERT_TRUE(reply) << "a page's request behind silent connections was not answered";
  EXPECT_EQ(reply->result_int(), 200u);
  EXPECT_TRUE(holder.closedByServer());
  for (const std::unique_ptr<Client>& client : queued) EXPECT_TRUE(client->closedByServer());
}

// A reserve place asks for the first byte within the silent grace, not for
// the whole head: a head that has begun has the header limit, as anywhere.
TEST(Serve, AtTheConnectionCapAHeadBegunInAReservePlaceHasTheHeaderLimit) {
  Options options = basicOptions();
  options.limits.headers = std::chrono::hours(1);
  options.limits.connections = 1;
  RunningHelper server(std::move(options));
  const int port = server.port();
  const std::string hello = requestText("GET", "/v1/hello", {hostOf(port)});
  Client holder(port);
  ASSERT_TRUE(holder.send(hello));
  ASSERT_TRUE(holder.read());
  ASSERT_TRUE(waitFor([&] { return server.helper().busy() == 0; }, "the holder idle at the cap"));
  Client slow(port);
  const std::size_t half = hello.size() / 2;
  ASSERT_TRUE(slow.send(hello.substr(0, half)));
  // Twice the grace: a place that asked for the whole head within it would
  // have closed the connection by now.
  std::this_thread::sleep_for(2 * Runtime::kSilentGrace);
  ASSERT_TRUE(slow.send(hello.substr(half)));
  const std::optional<Reply> reply = slow.read();
  ASSERT_TRUE(reply) << "a head begun in a reserve place was cut at the silent grace";
  EXPECT_EQ(reply->result_int(), 200u);
}

// Font files count against the bound with the connections, however many of
// these ask for one at once: an answer that finds no place waits for one
// (the answer under way that ends gives its own), asks an idle connection to
// make room, and with none in time is answered as a file that cannot be read.
TEST(Serve, AFileAnswerTakesAPlaceUnderTheBoundOrWaitsForOne) {
  BigFile big;
  const auto run = [&](std::chrono::milliseconds fileWait, auto&& scenario) {
    Options options = big.options();
    options.limits.connections = 3;
    options.limits.reserve = 0;
    options.limits.fileWait = fileWait;
    RunningHelper server(std::move(options));
    ASSERT_TRUE(server.helper().read(false));
    scenario(server, server.port());
  };
  const auto fileRequest = [&](int port) { return requestText("GET", "/v1/file/" + big.id, {hostOf(port)}); };
  const auto hello = [&](Client& client, int port) {
    if (!client.send(requestText("GET", "/v1/hello", {hostOf(port)}))) return false;
    const std::optional<Reply> reply = client.read();
    return reply && reply->result_int() == 200;
  };
  // A file answer under way (two places) and a second connection fill the
  // bound of three.
  const auto underWay = [&](Client& reader, int port) {
    if (!reader.send(fileRequest(port))) return false;
    std::array<char, 1024> some;
    return reader.readSome(boost::asio::buffer(some)) > 0;
  };

  // No place comes in time: 422, and the connection serves on.
  run(std::chrono::milliseconds(100), [&](RunningHelper& server, int port) {
    Client reader(port);
    ASSERT_TRUE(underWay(reader, port));
    Client asker(port);
    ASSERT_TRUE(asker.send(fileRequest(port)));
    const std::optional<Reply> reply = asker.read();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->result_int(), 422u) << "a file was opened past the bound";
    EXPECT_EQ(reply->body(), R"({"error":"unreadable"})");
    EXPECT_TRUE(hello(asker, port));
    EXPECT_EQ(server.helper().filesWaiting(), 0u);
  });
  // The answer under way ends meanwhile: its place goes to the waiting one.
  run(quillery::testing::kWaitLimit, [&](RunningHelper& server, int port) {
    std::optional<Client> reader(std::in_place, port);
    ASSERT_TRUE(underWay(*reader, port));
    Client asker(port);
    ASSERT_TRUE(asker.send(requestText("HEAD", "/v1/file/" + big.id, {hostOf(port)})));
    ASSERT_TRUE(waitFor([&] { return server.helper().filesWaiting() == 1; }, "the second file answer waiting"));
    reader.reset();
    const std::optional<Reply> reply = asker.read(true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 200u);
  });
  // An idle connection makes room for it.
  run(quillery::testing::kWaitLimit, [&](RunningHelper&, int port) {
    Client idle(port);
    ASSERT_TRUE(hello(idle, port));
    Client other(port);
    ASSERT_TRUE(hello(other, port));
    Client asker(port);
    ASSERT_TRUE(asker.send(requestText("HEAD", "/v1/file/" + big.id, {hostOf(port)})));
    const std::optional<Reply> reply = asker.read(true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 200u);
    EXPECT_TRUE(idle.closedByServer());
  });
}

TEST(Serve, AClientThatHalfClosesAndGoesMidAnswerRaisesNoSignalAndLeaksNothing) {
  // A write after the client's FIN and then its reset fails with EPIPE, the
  // case that raises SIGPIPE (a reset alone gives ECONNRESET): the process
  // must stay, and the connection must go.
  BigFile big;
  RunningHelper server(big.options());
  const int port = server.port();
  ASSERT_TRUE(server.helper().read(false));
  const std::size_t before = openSockets();
  for (const std::string& target : {"/v1/file/" + big.id, std::string("/v1/fonts")}) {
    SCOPED_TRACE(target);
    Client reader(port);
    ASSERT_TRUE(reader.send(requestText("GET", target, {hostOf(port)})));
    std::array<char, 1024> some;
    ASSERT_GT(reader.readSome(boost::asio::buffer(some)), 0u);
    ::shutdown(reader.socket().native_handle(), SHUT_WR);
  }  // gone, with the answer's bytes unread
  ASSERT_TRUE(waitFor([&] { return openSockets() <= before; }, "the close of the connections whose clients went"));
  ASSERT_EQ(openSockets(), before);
  EXPECT_EQ(fetch(port, "GET", "/v1/hello")->result_int(), 200u);
}

TEST(Serve, RunningOutOfDescriptorsOnAcceptWaitsAndRecovers) {
  // The accept fails as it does when the process has no descriptor left (the
  // sanitizers need descriptors of their own, so the process cannot really
  // run out); the connection stays pending meanwhile.
  std::atomic<int> calls{0};
  Options options = basicOptions();
  options.accept = [&](int listener) {
    if (calls.fetch_add(1) < 3) {
      errno = EMFILE;
      return -1;
    }
    return io::acceptConnection(listener);
  };
  RunningHelper server(std::move(options));
  const std::optional<Reply> reply = fetch(server.port(), "GET", "/v1/hello");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 200u);
  EXPECT_GE(calls.load(), 4);
  EXPECT_TRUE(server.stop());  // the accept loop is still there to stop
}

// The process's sockets and the event descriptors of I/O reactors (epoll,
// eventfd, timerfd, all of them anonymous inodes to Linux). Files the
// sanitizers open for a moment on threads of their own are left out: one
// open while the count was taken never goes. Only Linux names a reactor's
// descriptors; elsewhere (macOS's kqueue) nothing tells them from the rest.
std::size_t openSocketsAndEvents() {
  std::size_t count = 0;
  for (const int fd : quillery::testing::openDescriptors()) {
    const std::string target = quillery::testing::linkOf(fd);
    if (target.rfind("socket:", 0) == 0 || target.rfind("anon_inode:", 0) == 0) ++count;
  }
  return count;
}

TEST(Serve, AConnectionCostsTheServerItsSocketAloneWhicheverThreadTakesIt) {
#if !defined(__linux__)
  GTEST_SKIP() << "needs Linux's names of descriptors: a reactor's kqueue has no type a test can tell";
#endif
  // An I/O context that opened its own descriptors (epoll, eventfd, timerfd)
  // only when its first connection came could not do so when none were
  // left: it threw in the accept loop, which ended, and the port refused
  // every later connection. (A real shortage here would fail the sanitizers'
  // own checks, which need descriptors.)
  Options options = basicOptions();
  options.ioThreads = 2;  // the listener's context and the connection's, which meets its first
  RunningHelper server(std::move(options));
  const int port = server.port();
  const std::size_t before = openSocketsAndEvents();
  // A bare socket, one descriptor, so that nothing of the client's counts.
  const int client = io::tcpSocket();
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval limit{30, 0};  // no answer comes anywhere near this late
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string request = requestText("GET", "/v1/hello", {hostOf(port)});
  // (The server's runtime ignores SIGPIPE for the process: a server that
  // hung up fails the send instead of ending the test.)
  ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::array<char, 12> status{};
  ASSERT_EQ(::recv(client, status.data(), status.size(), MSG_WAITALL), 12);
  EXPECT_EQ(std::string(status.data(), status.size()), "HTTP/1.1 200");
  // Waited for, in case one of the server's closes a moment after the
  // answer; a reactor's, opened late by the connection's context, stays.
  EXPECT_TRUE(waitFor([&] { return openSocketsAndEvents() == before + 2; },
                      "no more descriptors than the client's socket and the server's"));
  ::close(client);
}


// A client that asks for an answer and then takes nothing of it holds its
// connection (and a font file's descriptor) only for the idle limit: plain
// answers from the font file and from the catalogue, and a font file over
// TLS, sent in pieces.
TEST(Serve, AnAnswerWhoseClientTakesNothingForTheIdleLimitIsClosed) {
  BigFile big;
  Options options = big.options();
  options.limits.idle = std::chrono::milliseconds(200);  // the head limit stays 10 s
  const CertificatePtr certificate = quillery::testing::makeCertificate("stalled");
  RunningHelper plain(options);
  RunningHelper tls(options, [certificate] { return certificate; });
  ASSERT_TRUE(plain.helper().read(false));
  ASSERT_TRUE(tls.helper().read(false));
  for (const std::string& target : {"/v1/file/" + big.id, std::string("/v1/fonts")}) {
    SCOPED_TRACE(target);
    Client stalled(plain.port());  // reads the first bytes, then nothing
    ASSERT_TRUE(stalled.send(requestText("GET", target, {hostOf(plain.port())})));
    std::array<char, 1024> some;
    ASSERT_GT(stalled.readSome(boost::asio::buffer(some)), 0u);
    EXPECT_TRUE(waitFor([&] { return plain.helper().connections() == 0; },
                        "the close of a connection whose client took nothing for the idle limit"));
  }
  TlsReader stalled(tls.port(), requestText("GET", "/v1/file/" + big.id, {hostOf(tls.port())}));
  ASSERT_GT(stalled.readSome(), 0u);
  EXPECT_TRUE(waitFor([&] { return tls.helper().connections() == 0; },
                      "the close of a TLS connection whose client took nothing for the idle limit"));
}

// A font file's answer holds two descriptors, the socket and the file, and
// the cap counts both: at a cap of 3, a file answer under way and one idle
// connection fill it, so that a new connection takes the idle one's place.
TEST(Serve, AFileAnswerCountsItsFileAgainstTheConnectionCap) {
  BigFile big;
  Options options = big.options();
  options.limits.connections = 3;
  options.limits.reserve = 0;  // the cap is the bound
  RunningHelper server(std::move(options));
  const int port = server.port();
  ASSERT_TRUE(server.helper().read(false));
  const auto answers = [port](Client& client) { return answersHello(client, port); };

  Client reader(port);  // its answer stays under way: it reads only the first bytes
  ASSERT_TRUE(reader.send(requestText("GET", "/v1/file/" + big.id, {hostOf(port)})));
  std::array<char, 1024> some;
  ASSERT_GT(reader.readSome(boost::asio::buffer(some)), 0u);
  Client idle(port);
  ASSERT_TRUE(answers(idle));
  ASSERT_TRUE(waitFor([&] { return server.helper().connections() == 2 && server.helper().busy() == 1; },
                      "a file answer under way and one idle connection"));
  Client next(port);
  ASSERT_TRUE(answers(next));
  EXPECT_TRUE(idle.closedByServer()) << "the idle connection was kept, so the cap counted the file answer as one";
  EXPECT_EQ(server.helper().connections(), 2u);
}

// The cap is one for all listeners: an idle connection of one listener makes
// room for a new one of the other.
TEST(Serve, TheConnectionCapIsSharedAndEitherListenersIdleConnectionMakesRoom) {
  Options options = basicOptions();
  options.limits.headers = std::chrono::hours(1);
  options.limits.connections = 2;
  RunningHelper server(std::move(options));
  Listened second = Listen(std::vector<int>{0});
  ASSERT_TRUE(second.listener);
  StopSource stopSecond;
  std::atomic<bool> secondServed{false};
  std::thread secondServer([&, listener = std::move(*second.listener)]() mutable {
    (void)server.helper().Serve(stopSecond.get_token(), std::move(listener));
    secondServed = true;
  });
  struct Stopped {  // before the Helper goes, on every way out
    StopSource& stop;
    std::thread& thread;
    std::atomic<bool>& served;
    ~Stopped() {
      stop.request_stop();
      quillery::testing::joinOnceDone(thread, served, "the return of the second Serve after its stop");
    }
  } stopped{stopSecond, secondServer, secondServed};
  const auto answers = [&](Client& client, int port) {
    if (!client.send(requestText("GET", "/v1/hello", {hostOf(port)}))) return false;
    const std::optional<Reply> reply = client.read();
    return reply && reply->result_int() == 200;
  };
  {
    Client oldest(server.port());
    ASSERT_TRUE(answers(oldest, server.port()));
    std::optional<Client> older(server.port());
    ASSERT_TRUE(answers(*older, server.port()));
    ASSERT_TRUE(waitFor([&] { return server.helper().connections() == 2 && server.helper().busy() == 0; },
                        "two idle connections on the first listener"));
    Client other(second.port);
    EXPECT_TRUE(answers(other, second.port)) << "a connection to the second listener waited for room";
    EXPECT_TRUE(oldest.closedByServer());
    // And the other way round: with the first listener's gone, the second
    // listener's idle one makes room for the first's new one.
    older.reset();
    ASSERT_TRUE(waitFor([&] { return server.helper().connections() == 1; }, "the close of the older connection"));
    Client first(server.port());
    ASSERT_TRUE(answers(first, server.port()));
    ASSERT_TRUE(waitFor([&] { return server.helper().busy() == 0; }, "both connections idle"));
    Client back(server.port());
    EXPECT_TRUE(answers(back, server.port()));
    EXPECT_TRUE(other.closedByServer()) << "the second listener's idle connection was kept";
    EXPECT_TRUE(answers(first, server.port()));
  }
}

// Large heads that never end may hold the bound over all heads only in part:
// a page's ordinary request still finds room while they hold what they may.
TEST(Serve, LargeUnendedHeadsLeaveRoomForAPagesOrdinaryRequest) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kTotal = 4096 * kKiB;
  // Each holds what came and room for its next read of 64 KiB: together
  // 1 KiB short of the bound, less than a small head's first read.
  constexpr std::size_t kHolding = kTotal / 4 - 256;
  Options options = basicOptions();
  options.limits.headers = std::chrono::hours(1);
  options.limits.headerBytesTotal = kTotal;
  RunningHelper server(std::move(options));
  const int port = server.port();
  const std::string start = "GET /v1/hello HTTP/1.1\r\n" + hostOf(port) + "\r\nX-Big: ";
  // The whole lines before it are parsed and no longer held.
  const std::size_t parsed = start.find("X-Big");
  const std::string unended = start + std::string(kHolding - 64 * kKiB + parsed - start.size(), 'a');
  std::vector<std::unique_ptr<Client>> holders;
  for (std::size_t i = 1; i <= 4; ++i) {
    holders.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(holders.back()->send(unended));
    const int fd = holders.back()->socket().native_handle();
    // Held whole, or refused.
    ASSERT_TRUE(waitFor([&] {
      char byte;
      return server.helper().headBytes() >= i * kHolding || ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }, "the head of holder " + std::to_string(i) + " held or refused"))
        << server.helper().headBytes() << " bytes held";
  }
  EXPECT_GE(server.helper().headBytes(), 3 * kHolding);
  const std::optional<Reply> page = fetch(port, "GET", "/v1/hello");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->result_int(), 200u) << server.helper().headBytes() << " of " << kTotal << " bytes held by heads";
}

}  // namespace
}  // namespace quillery::helper
