#include "helper/request_head.h"

#include <boost/beast/core/string.hpp>

namespace quillery::helper {

namespace http = boost::beast::http;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Target {
  std::string path;
  std::string query;
  std::optional<std::string> authority;
};

// Path, query and authority of a request target: origin form, absolute form,
// "*", or for CONNECT the authority form (host and port alone).
std::optional<Target> splitTarget(std::string_view target, bool connect) {
  if (target == "*") return Target{"*", "", std::nullopt};
  std::optional<std::string> authority;
  if (!target.starts_with('/')) {
    const std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) {
      if (!connect || target.empty()) return std::nullopt;
      return Target{"", "", std::string(target)};
    }
    const std::size_t start = target.find_first_of("/?", scheme + 3);
    authority = std::string(target.substr(scheme + 3, start == std::string_view::npos ? start : start - scheme - 3));
    target = start == std::string_view::npos ? std::string_view("/") : target.substr(start);
  }
  const std::size_t mark = target.find('?');
  std::optional<std::string> path = percentDecoded(target.substr(0, mark), false);
  if (!path) return std::nullopt;
  if (path->empty()) path->push_back('/');
  std::string query = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
  return Target{std::move(*path), std::move(query), std::move(authority)};
}

void keepFirst(std::optional<std::string>& slot, std::string_view value) {
  if (!slot) slot = std::string(value);
}

}  // namespace

std::optional<std::string> percentDecoded(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (text.size() - i < 3) return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (plusIsSpace && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

bool hasParameter(std::string_view query, std::string_view name) {
  while (true) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    // A pair holding ";" is no parameter at all, as browsers' URL parsers and
    // Go's agree today.
    if (pair.find(';') == std::string_view::npos) {
      const std::optional<std::string> key = percentDecoded(pair.substr(0, pair.find('=')), true);
      if (key && *key == name && !pair.empty()) return true;
    }
    if (end == std::string_view::npos) return false;
    query.remove_prefix(end + 1);
  }
}

void RequestHead::on_request_impl(http::verb method, string_view methodText, string_view target, int version,
                                  error_code&) {
  method_ = method;
  methodText_ = std::string(methodText);
  target_ = std::string(target);
  version_ = static_cast<unsigned>(version);
}

void RequestHead::on_field_impl(http::field name, string_view nameText, string_view value, error_code&) {
  const std::string_view text(value.data(), value.size());
  if (name == http::field::host) {
    ++hosts_;
    keepFirst(host_, text);
  } else if (name == http::field::origin) {
    keepFirst(origin_, text);
  } else if (boost::beast::iequals(nameText, "Sec-Fetch-Site")) {
    keepFirst(secFetchSite_, text);
  }
}

std::optional<Request> RequestHead::request(bool tls, int localPort) const {
  const bool connect = method_ == http::verb::connect;
  auto target = splitTarget(target_, connect);
  // HTTP/1.1 asks for Host even beside an absolute-form target; CONNECT
  // names its host in the target alone.
  if (!target || hosts_ > 1 || (hosts_ == 0 && version_ >= 11 && !connect)) return std::nullopt;
  Request request;
  request.method = methodText_;
  request.path = std::move(target->path);
  request.query = std::move(target->query);
  request.host = host_;
  request.authority = std::move(target->authority);
  request.origin = origin_;
  request.secFetchSite = secFetchSite_;
  request.tls = tls;
  request.localPort = localPort;
  return request;
}

}  // namespace quillery::helper
