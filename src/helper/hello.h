// The hello probes: whether a copy of this program answers on a loopback
// port, over plain HTTP or over HTTPS with exactly one trusted certificate.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace quillery::helper {

// The hello answer as a prober reads it.
struct Hello {
  std::string App;      // "quillery-helper" for a copy of this program
  std::string Version;
  std::string OS;       // empty when the copy has not scanned yet
  bool Background = false;
  std::string Kind;     // "app" for this program; empty when absent
  int Port = 0;         // where the probe found it; not part of the JSON
};

// The hello of the first JSON value of `body`; nothing when it is not an
// object, a member has the wrong type, or "app" is not "quillery-helper".
// Unknown members are ignored, missing ones stay empty.
std::optional<Hello> helloOf(std::string_view body);

// GET http://127.0.0.1:port/v1/hello within `limit` (connecting and reading
// the whole answer); the status is not looked at. Nothing on any failure.
std::optional<Hello> HelloAt(int port, std::chrono::milliseconds limit);

// The same over HTTPS on a new connection, trusting only `certificate` (and
// the name 127.0.0.1). Nothing at once without a certificate.
std::optional<Hello> HelloOverTLS(int port, const X509* certificate, std::chrono::milliseconds limit);

}  // namespace quillery::helper
