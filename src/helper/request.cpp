#include "helper/request.h"

#include <boost/beast/core/string.hpp>

namespace quillery::helper {

namespace http = boost::beast::http;

namespace {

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
