#include "helper/hello.h"

#include <nlohmann/json.hpp>

#include "base/http_get.h"

namespace quillery::helper {

namespace {

using Json = nlohmann::json;

// A hello is a few dozen bytes; whatever else holds the port gets no more
// of our memory than this.
constexpr std::size_t kHelloBodyCap = 64 * 1024;

// A text member into `field`; false when it is there with another type.
bool text(const Json& object, const char* name, std::string& field, bool nullIsEmpty = false) {
  const auto found = object.find(name);
  if (found == object.end()) return true;
  if (found->is_string()) {
    field = found->get<std::string>();
    return true;
  }
  return nullIsEmpty && found->is_null();
}

std::optional<Hello> probe(const std::string& url, int port, std::chrono::milliseconds limit,
                           const X509* onlyTrusted) {
  HttpGetOptions options;
  options.limit = limit;
  options.bodyCap = kHelloBodyCap;
  options.onlyTrusted = onlyTrusted;
  const std::optional<HttpGot> got = httpGet(url, options);
  if (!got || got->cut) return std::nullopt;
  std::optional<Hello> hello = helloOf(got->body);
  if (hello) hello->Port = port;
  return hello;
}

}  // namespace

std::optional<Hello> helloOf(std::string_view body) {
  // Not strict: the first value counts, whatever follows it.
  Json value;
  nlohmann::detail::json_sax_dom_parser<Json> sax(value, /*allow_exceptions=*/false);
  if (!Json::sax_parse(body.begin(), body.end(), &sax, Json::input_format_t::json, /*strict=*/false)) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  Hello hello;
  if (!text(value, "app", hello.App) || !text(value, "version", hello.Version) ||
      !text(value, "os", hello.OS, /*nullIsEmpty=*/true) || !text(value, "kind", hello.Kind)) {
    return std::nullopt;
  }
  if (const auto background = value.find("background"); background != value.end()) {
    if (!background->is_boolean()) return std::nullopt;
    hello.Background = background->get<bool>();
  }
  if (hello.App != "quillery-helper") return std::nullopt;
  return hello;
}

std::optional<Hello> HelloAt(int port, std::chrono::milliseconds limit) {
  return probe("http://127.0.0.1:" + std::to_string(port) + "/v1/hello", port, limit, nullptr);
}

std::optional<Hello> HelloOverTLS(int port, const X509* certificate, std::chrono::milliseconds limit) {
  if (certificate == nullptr) return std::nullopt;
  // A connection of its own, so each probe proves the certificate the
  // server uses now, not one an earlier connection started with.
  return probe("https://127.0.0.1:" + std::to_string(port) + "/v1/hello", port, limit,
               certificate);
}

}  // namespace quillery::helper
