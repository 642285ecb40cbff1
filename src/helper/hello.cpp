#include "helper/hello.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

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
                           const std::function<bool(void*)>& configure) {
  const std::optional<HttpGot> got = httpGet(url, limit, kHelloBodyCap, configure);
  if (!got || got->cut) return std::nullopt;
  std::optional<Hello> hello = helloOf(got->body);
  if (hello) hello->Port = port;
  return hello;
}

// Replaces the context's trust store by one holding `root` alone.
CURLcode trustOnly(CURL*, void* context, void* root) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  if (X509_STORE_add_cert(store, static_cast<X509*>(root)) != 1) {
    X509_STORE_free(store);
    return CURLE_SSL_CERTPROBLEM;
  }
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(context), store);  // the context owns it now
  return CURLE_OK;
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
  return probe("http://127.0.0.1:" + std::to_string(port) + "/v1/hello", port, limit, {});
}

std::optional<Hello> HelloOverTLS(int port, const X509* certificate, std::chrono::milliseconds limit) {
  if (certificate == nullptr) return std::nullopt;
  return probe("https://127.0.0.1:" + std::to_string(port) + "/v1/hello", port, limit, [&](void* curl) {
    CURL* handle = static_cast<CURL*>(curl);
    // A libcurl whose TLS library takes no context callback would verify
    // against the system's roots instead of this one certificate: a probe
    // that cannot be set up as asked is not made.
    return curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &trustOnly) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, const_cast<X509*>(certificate)) == CURLE_OK &&
           // Each probe proves the certificate the server uses now, not one
           // an earlier connection started with.
           curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_SSL_SESSIONID_CACHE, 0L) == CURLE_OK;
  });
}

}  // namespace quillery::helper
