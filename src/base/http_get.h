// One HTTP/1.1 GET over plain TCP or TLS (Asio and OpenSSL) with a single
// overall time limit (resolving, connecting, the handshake, sending, every
// redirect and reading the whole answer) and a cap on the body.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <openssl/types.h>

namespace quillery {

// More redirects than this are never followed, whatever a caller asks.
inline constexpr int kMaxRedirects = 10;

struct HttpGetOptions {
  std::chrono::milliseconds limit{0};  // the one deadline, from the call on
  std::size_t bodyCap = 0;             // body bytes kept; more sets `cut`
  std::string userAgent;               // sent when not empty
  // Redirects followed (301, 302, 303, 307, 308 with a Location), at most
  // kMaxRedirects; 0 gives the redirect answer itself. Only to http and
  // https, and never from https to http.
  int redirects = 0;
  // For https: trust exactly this certificate (checked against the URL's
  // host) instead of the system's roots. Not owned; must outlive the call.
  const X509* onlyTrusted = nullptr;
};

struct HttpGot {
  long status = 0;
  std::string body;  // at most the cap
  bool cut = false;  // the body went on past the cap
};

// GET `url` (http:// or https://, an IP literal or a host name) on a
// connection of its own, never through a proxy. TLS is 1.2 at least, with
// the peer's certificate verified for the host (and the name sent with
// SNI). The answer must come unencoded (Accept-Encoding: identity) within
// a head of 64 KiB; over TLS, a body that ends with the connection must end
// with the peer's close_notify (a cut connection is no end). Nothing on any
// failure or when the limit passes, except a body stopped at the cap,
// which comes back with `cut` set.
std::optional<HttpGot> httpGet(const std::string& url, const HttpGetOptions& options);

}  // namespace quillery
