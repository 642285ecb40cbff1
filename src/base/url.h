// The http and https URLs the HTTP client fetches, and the references
// (Location values) resolved against them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillery {

struct Url {
  bool tls = false;      // https
  std::string host;      // a name in lower case, an IPv4 literal, or an IPv6 literal without brackets
  std::uint16_t port = 0;
  std::string target;    // path and query, never empty ("/" at least); no fragment

  // The Host header's value: the host (IPv6 in brackets) and a port that
  // is not the scheme's own.
  std::string authority() const;
};

// An absolute http or https URL. Nothing for another scheme, user
// information, an empty or non-ASCII host, a port outside 1-65535, or a
// control character, space or non-ASCII byte anywhere.
std::optional<Url> parseUrl(std::string_view text);

// `reference` (absolute, "//host…", "/path", "?query" or a relative path)
// resolved against `base` with dot segments removed, as browsers resolve a
// Location; the same refusals as parseUrl.
std::optional<Url> resolveUrl(const Url& base, std::string_view reference);

}  // namespace quillery
