// One HTTP GET through libcurl with a single overall time limit (connecting,
// sending, redirects and reading the whole answer) and a cap on the body.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace quillery {

struct HttpGot {
  long status = 0;
  std::string body;  // at most the cap
  bool cut = false;  // the body went on past the cap
};

// `configure` sets further options on the CURL handle it is given (a CURL*)
// before the transfer, and says whether every one of them took: a libcurl
// that refuses one (an option it was built without) must not run a transfer
// other than the one asked for. Loopback addresses never go through a
// proxy. Nothing when an option is refused or the transfer fails, except a
// body stopped at the cap, which comes back with `cut` set.
std::optional<HttpGot> httpGet(const std::string& url, std::chrono::milliseconds limit, std::size_t bodyCap,
                               const std::function<bool(void* curl)>& configure = {});

}  // namespace quillery
