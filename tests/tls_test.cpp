// HTTPS: the certificate chosen at every handshake, and the probes against
// a TLS listener.
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>

#include "helper/hello.h"
#include "helper/helper.h"
#include "support/api_server.h"
#include "support/certificates.h"

namespace quillery::helper {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using quillery::testing::makeCertificate;
using quillery::testing::Reply;
using quillery::testing::RunningHelper;
using quillery::testing::SystemRoots;

constexpr std::chrono::milliseconds kLimit{5000};

Options basicOptions() {
  Options options;
  options.Scan = [] { return fonts::Result{}; };
  options.Version = "0.1.3";
  options.Kind = "app";
  return options;
}

// One HTTPS connection that trusts `root` alone and checks the name 127.0.0.1.
// Each step waits at most the limit of quillery::testing::limited; one that
// fails throws, which fails the test.
class TlsClient {
 public:
  TlsClient(int port, const CertificatePtr& root) : context_(asio::ssl::context::tls_client), stream_(io_, context_) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context_.native_handle()), root->cert.get());
    context_.set_verify_mode(asio::ssl::verify_peer);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream_.native_handle()), "127.0.0.1");
    const asio::ip::tcp::endpoint to{asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)};
    step("connect", [&](auto handler) { stream_.lowest_layer().async_connect(to, handler); });
    step("handshake", [&](auto handler) { stream_.async_handshake(asio::ssl::stream_base::client, handler); });
  }
  Reply get(const std::string& target, const std::vector<std::string>& headers) {
    http::request<http::empty_body> request(http::verb::get, target, 11);
    for (const std::string& line : headers) {
      const std::size_t colon = line.find(": ");
      request.set(line.substr(0, colon), line.substr(colon + 2));
    }
    step("request", [&](auto handler) { http::async_write(stream_, request, handler); });
    Reply reply;
    step("answer", [&](auto handler) { http::async_read(stream_, buffer_, reply, handler); });
    return reply;
  }

 private:
  template <class Start>
  void step(const char* what, Start start) {
    const boost::system::error_code ec = quillery::testing::limited(io_, stream_.next_layer(), std::move(start));
    if (ec) throw boost::system::system_error(ec, what);
  }

  asio::io_context io_;
  asio::ssl::context context_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  boost::beast::flat_buffer buffer_;
};

TEST(ServeTLS, EveryHandshakeTakesTheCertificateInUseThen) {
  const CertificatePtr first = makeCertificate("first");
  const CertificatePtr second = makeCertificate("second");
  CertificateSlot current{first};
  RunningHelper server(basicOptions(), [&] { return current.load(); });
  const int port = server.port();

  const std::optional<Hello> hello = HelloOverTLS(port, first->cert.get(), kLimit);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->Port, port);
  EXPECT_EQ(hello->Kind, "app");
  EXPECT_FALSE(HelloOverTLS(port, second->cert.get(), kLimit));  // valid, but not the one in use
  EXPECT_FALSE(HelloOverTLS(port, nullptr, kLimit));
  EXPECT_FALSE(HelloAt(port, kLimit));  // plain HTTP to a TLS port

  TlsClient before(port, first);
  current.store(second);
  EXPECT_TRUE(HelloOverTLS(port, second->cert.get(), kLimit));
  EXPECT_FALSE(HelloOverTLS(port, first->cert.get(), kLimit));
  // A connection made before keeps the certificate it started with.
  EXPECT_EQ(before.get("/v1/hello", {"Host: 127.0.0.1:" + std::to_string(port)}).result_int(), 200u);

  // No certificate: handshakes fail and the listener stays open.
  current.store(nullptr);
  EXPECT_FALSE(HelloOverTLS(port, second->cert.get(), kLimit));
  current.store(first);
  EXPECT_TRUE(HelloOverTLS(port, first->cert.get(), kLimit));
}

// The probe trusts the one certificate it is given and nothing else: not
// the system's roots, even when they hold the certificate served (an older
// one of this program, say), and not another certificate of the same name.
TEST(HelloOverTLS, TrustsExactlyTheGivenCertificate) {
  const CertificatePtr served = makeCertificate("helper");
  const CertificatePtr sameName = makeCertificate("helper");
  RunningHelper server(basicOptions(), [&] { return served; });
  const int port = server.port();

  const SystemRoots roots(served);
  EXPECT_FALSE(HelloOverTLS(port, sameName->cert.get(), kLimit));
  EXPECT_TRUE(HelloOverTLS(port, served->cert.get(), kLimit));
}

TEST(ServeTLS, TheOwnOriginIsTheHttpsOneOnATlsConnection) {
  const CertificatePtr certificate = makeCertificate("own");
  RunningHelper server(basicOptions(), [&] { return certificate; });
  const int port = server.port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  TlsClient client(port, certificate);

  const Reply own = client.get("/v1/hello", {"Host: " + host, "Origin: https://" + host});
  EXPECT_EQ(own.result_int(), 200u);
  EXPECT_EQ(own["Vary"], "Origin");
  EXPECT_EQ(own.count("Access-Control-Allow-Origin"), 0u);
  EXPECT_EQ(client.get("/v1/hello", {"Host: " + host, "Origin: http://" + host}).result_int(), 403u);
}

}  // namespace
}  // namespace quillery::helper
