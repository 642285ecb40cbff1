#include "base/url.h"

#include <vector>

namespace quillery {

namespace {

constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;

bool printable(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return false;
  }
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

// A host name or IPv4 literal as DNS spells it; anything a name could hide
// a second authority or a header in is refused.
bool nameLike(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    if (!isAlpha(c) && !isDigit(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

bool ipv6Like(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return false;
  for (const char c : host) {
    if (!isHex(c) && c != ':' && c != '.') return false;
  }
  return true;
}

std::optional<std::uint16_t> portOf(std::string_view digits, std::uint16_t fallback) {
  if (digits.empty()) return fallback;
  if (digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string_view withoutFragment(std::string_view text) { return text.substr(0, text.find('#')); }

// "scheme:" at the start, as a URI scheme is spelt.
bool hasScheme(std::string_view text) {
  if (text.empty() || !isAlpha(text[0])) return false;
  for (std::size_t at = 1; at < text.size(); ++at) {
    const char c = text[at];
    if (c == ':') return true;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// The path with "." and ".." segments resolved (a path that begins with "/").
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> kept;
  bool trailing = false;
  for (std::size_t at = 1;;) {
    const std::size_t end = path.find('/', at);
    const bool last = end == std::string_view::npos;
    const std::string_view segment = path.substr(at, last ? std::string_view::npos : end - at);
    if (segment == "." || segment == "..") {
      if (segment == ".." && !kept.empty()) kept.pop_back();
      trailing = last;
    } else {
      kept.push_back(segment);
      trailing = false;
    }
    if (last) break;
    at = end + 1;
  }
  std::string out;
  for (const std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  if (trailing || out.empty()) out += '/';
  return out;
}

// Path and query with the path's dot segments resolved.
std::string normalTarget(std::string_view target) {
  const std::size_t query = target.find('?');
  return removeDotSegments(target.substr(0, query)) +
         std::string(query == std::string_view::npos ? std::string_view() : target.substr(query));
}

}  // namespace

// Built by appending: GCC 12 warns falsely (-Wrestrict) of a literal
// joined in front of a string.
std::string Url::authority() const {
  std::string out;
  const bool literal = host.find(':') != std::string::npos;  // an IPv6 address
  if (literal) out += '[';
  out += host;
  if (literal) out += ']';
  if (port != (tls ? kHttpsPort : kHttpPort)) {
    out += ':';
    out += std::to_string(port);
  }
  return out;
}

std::optional<Url> parseUrl(std::string_view text) {
  if (!printable(text)) return std::nullopt;
  text = withoutFragment(text);
  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string scheme = lowered(text.substr(0, separator));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  Url url;
  url.tls = scheme == "https";

  const std::string_view rest = text.substr(separator + 3);
  const std::size_t authorityEnd = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authorityEnd);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    port = after.empty() ? after : after.substr(1);
    if (!ipv6Like(host)) return std::nullopt;
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
    if (!nameLike(host)) return std::nullopt;
  }
  const std::optional<std::uint16_t> number = portOf(port, url.tls ? kHttpsPort : kHttpPort);
  if (!number) return std::nullopt;
  url.host = lowered(host);
  url.port = *number;

  const std::string_view target = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
  if (!target.starts_with('/')) url.target = '/';
  url.target += target;
  return url;
}

std::optional<Url> resolveUrl(const Url& base, std::string_view reference) {
  if (!printable(reference)) return std::nullopt;
  reference = withoutFragment(reference);
  const bool absolute = hasScheme(reference);
  if (absolute || reference.starts_with("//")) {
    std::optional<Url> url =
        absolute ? parseUrl(reference) : parseUrl((base.tls ? "https:" : "http:") + std::string(reference));
    if (url) url->target = normalTarget(url->target);
    return url;
  }

  Url url = base;
  const std::string_view basePath = std::string_view(base.target).substr(0, base.target.find('?'));
  if (reference.empty()) return url;
  if (reference.starts_with('/')) {
    url.target = normalTarget(reference);
  } else if (reference.starts_with('?')) {
    url.target = std::string(basePath) + std::string(reference);
  } else {
    const std::string_view directory = basePath.substr(0, basePath.rfind('/') + 1);
    url.target = normalTarget(std::string(directory) + std::string(reference));
  }
  return url;
}

}  // namespace quillery
