// The request that ServeHTTP answers, as RequestHead (request_head.h) makes
// it from a request's head.
#pragma once

#include <optional>
#include <string>

namespace quillery::helper {

// What ServeHTTP reads of a request.
struct Request {
  std::string method;
  std::string path;   // percent-decoded
  std::string query;  // raw, after "?"
  std::optional<std::string> host;
  // The host named by the target itself: an absolute-form target's
  // authority, or CONNECT's authority-form target. It, not Host, names the
  // host the request is for.
  std::optional<std::string> authority;
  std::optional<std::string> origin;        // first value of Origin
  std::optional<std::string> secFetchSite;  // first value of Sec-Fetch-Site
  bool tls = false;
  int localPort = 0;
};

}  // namespace quillery::helper
