#include "base/http_get.h"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/url.h"

namespace quillery {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Status line and header fields of one answer; a server that sends more is
// not one this program talks to.
constexpr std::size_t kHeadLimit = 64 * 1024;
// Room for the head plus one read past it.
constexpr std::size_t kReadBufferLimit = kHeadLimit + 16 * 1024;
// 1xx answers before the real one; a server that sends endless ones is cut off.
constexpr int kMaxInterim = 8;

// A string body that keeps at most `cap` bytes: the first byte past it marks
// the body cut and ends the read.
struct CappedBody {
  struct value_type {
    std::string bytes;
    std::size_t cap = 0;
    bool cut = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // The announced length is not trusted with an allocation.
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        const std::size_t room = body_.cap - body_.bytes.size();
        const std::size_t size = buffer.size();
        body_.bytes.append(static_cast<const char*>(buffer.data()), std::min(size, room));
        if (size > room) {
          body_.cut = true;
          ec = http::error::body_limit;
          return taken + room;
        }
        taken += size;
      }
      return taken;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// One answer: a redirect to follow, or the answer itself.
struct Hop {
  std::optional<std::string> location;
  HttpGot got;
};

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The addresses of the URL's host, by the deadline. A name is looked up on a
// thread of its own that is left to finish by itself if the deadline comes
// first: the system's resolver cannot be interrupted.
std::optional<std::vector<tcp::endpoint>> endpointsOf(const Url& url, Clock::time_point deadline) {
  beast::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(url.host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, url.port)};

  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::vector<tcp::endpoint> endpoints;
  };
  const auto lookup = std::make_shared<Lookup>();
  const auto look = [lookup, host = url.host, port = std::to_string(url.port)] {
    std::vector<tcp::endpoint> endpoints;
    try {
      asio::io_context io;
      tcp::resolver resolver(io);
      beast::error_code failed;
      const tcp::resolver::results_type results = resolver.resolve(host, port, tcp::resolver::numeric_service, failed);
      if (!failed) {
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
      }
    } catch (const std::exception&) {
      endpoints.clear();  // out of memory or descriptors: no address
    }
    const std::lock_guard lock(lookup->mutex);
    lookup->endpoints = std::move(endpoints);
    lookup->finished = true;
    lookup->done.notify_all();
  };
  try {
    std::thread(look).detach();
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread to be had
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) return std::nullopt;
  if (lookup->endpoints.empty()) return std::nullopt;
  return std::move(lookup->endpoints);
}

// Connects to the first address that answers; the stream's deadline bounds
// every attempt together.
asio::awaitable<bool> connect(beast::tcp_stream& stream, const std::vector<tcp::endpoint>& endpoints) {
  for (const tcp::endpoint& endpoint : endpoints) {
    beast::error_code ec;
    stream.socket().close(ec);
    stream.socket().open(endpoint.protocol(), ec);
    if (ec) continue;
    // Not inherited by the tools this program starts.
    ::fcntl(stream.socket().native_handle(), F_SETFD, FD_CLOEXEC);
    const auto [connected] = co_await stream.async_connect(endpoint, kToken);
    if (!connected) co_return true;
    if (connected == beast::error::timeout) co_return false;
  }
  co_return false;
}

// Sends the GET and reads the answer's head, then its body unless it is a
// redirect to follow. Nothing in `out` on any failure.
template <class Stream>
asio::awaitable<void> exchange(Stream& stream, const Url& url, const HttpGetOptions& options, bool follow,
                               std::optional<Hop>& out) {
  http::request<http::empty_body> request(http::verb::get, url.target, 11);
  request.set(http::field::host, url.authority());
  if (!options.userAgent.empty()) request.set(http::field::user_agent, options.userAgent);
  request.set(http::field::accept_encoding, "identity");
  request.set(http::field::connection, "close");
  const auto [unsent, sent] = co_await http::async_write(stream, request, kToken);
  if (unsent) co_return;

  beast::flat_buffer buffer(kReadBufferLimit);
  for (int interim = 0;; ++interim) {
    http::response_parser<CappedBody> parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(boost::none);  // the body caps itself
    parser.get().body().cap = options.bodyCap;
    const auto [noHead, headSize] = co_await http::async_read_header(stream, buffer, parser, kToken);
    if (noHead) co_return;

    const auto& head = parser.get();
    const unsigned status = head.result_int();
    if (status / 100 == 1) {
      if (status == 101 || interim == kMaxInterim) co_return;
      continue;
    }
    if (follow && isRedirect(status) && head.count(http::field::location) > 0) {
      out = Hop{std::string(head[http::field::location]), {}};
      co_return;
    }
    const beast::string_view coding = head[http::field::content_encoding];
    if (!coding.empty() && !beast::iequals(coding, "identity")) co_return;

    const auto [unread, bodySize] = co_await http::async_read(stream, buffer, parser, kToken);
    CappedBody::value_type& body = parser.get().body();
    if (unread && !(unread == http::error::body_limit && body.cut)) co_return;
    out = Hop{std::nullopt, HttpGot{static_cast<long>(status), std::move(body.bytes), body.cut}};
    co_return;
  }
}

asio::awaitable<void> overTcp(beast::tcp_stream& stream, const std::vector<tcp::endpoint>& endpoints, const Url& url,
                              const HttpGetOptions& options, bool follow, std::optional<Hop>& out) {
  const bool connected = co_await connect(stream, endpoints);
  if (connected) co_await exchange(stream, url, options, follow, out);
}

asio::awaitable<void> overTls(beast::ssl_stream<beast::tcp_stream>& stream, const std::vector<tcp::endpoint>& endpoints,
                              const Url& url, const HttpGetOptions& options, bool follow, std::optional<Hop>& out) {
  const bool connected = co_await connect(beast::get_lowest_layer(stream), endpoints);
  if (!connected) co_return;
  const auto [failed] = co_await stream.async_handshake(ssl::stream_base::client, kToken);
  if (!failed) co_await exchange(stream, url, options, follow, out);
}

// TLS 1.2 at least, the peer verified against the system's roots or the one
// trusted certificate.
bool configure(ssl::context& context, const HttpGetOptions& options) {
  SSL_CTX* handle = context.native_handle();
  if (SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION) != 1) return false;
  beast::error_code ec;
  context.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return false;
  if (options.onlyTrusted == nullptr) {
    context.set_default_verify_paths(ec);
    return !ec;
  }
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return false;
  if (X509_STORE_add_cert(store, const_cast<X509*>(options.onlyTrusted)) != 1) {
    X509_STORE_free(store);
    return false;
  }
  SSL_CTX_set_cert_store(handle, store);  // the context owns it now
  return true;
}

// The certificate must name the URL's host: an IP literal as an address, a
// name as a DNS name, which also goes out as SNI.
bool checkHost(SSL* ssl, const Url& url) {
  beast::error_code ec;
  asio::ip::make_address(url.host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) == 1;
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1 && SSL_set1_host(ssl, url.host.c_str()) == 1;
}

void rethrow(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
}

// One request on a new connection, by the deadline.
std::optional<Hop> fetch(const Url& url, const HttpGetOptions& options, Clock::time_point deadline, bool follow) {
  const std::optional<std::vector<tcp::endpoint>> endpoints = endpointsOf(url, deadline);
  if (!endpoints) return std::nullopt;
  asio::io_context io;
  std::optional<Hop> out;
  if (!url.tls) {
    beast::tcp_stream stream(io);
    stream.expires_at(deadline);
    asio::co_spawn(io, overTcp(stream, *endpoints, url, options, follow, out), &rethrow);
    io.run();
    return out;
  }
  ssl::context context(ssl::context::tls_client);
  if (!configure(context, options)) return std::nullopt;
  beast::ssl_stream<beast::tcp_stream> stream(io, context);
  if (!checkHost(stream.native_handle(), url)) return std::nullopt;
  beast::get_lowest_layer(stream).expires_at(deadline);
  asio::co_spawn(io, overTls(stream, *endpoints, url, options, follow, out), &rethrow);
  io.run();
  return out;
}

}  // namespace

std::optional<HttpGot> httpGet(const std::string& text, const HttpGetOptions& options) {
  const Clock::time_point deadline = Clock::now() + options.limit;
  const int redirects = std::clamp(options.redirects, 0, kMaxRedirects);
  std::optional<Url> url = parseUrl(text);
  for (int followed = 0; url; ++followed) {
    std::optional<Hop> hop = fetch(*url, options, deadline, redirects > 0);
    if (!hop) return std::nullopt;
    if (!hop->location) return std::move(hop->got);
    if (followed == redirects) return std::nullopt;  // one redirect too many
    std::optional<Url> next = resolveUrl(*url, *hop->location);
    if (next && url->tls && !next->tls) return std::nullopt;  // never from TLS down to plain text
    url = std::move(next);
  }
  return std::nullopt;
}

}  // namespace quillery
