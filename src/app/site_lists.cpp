#include "app/site_lists.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "base/constants.h"

namespace quillery::app {

namespace {

using Json = nlohmann::json;

// Reads the lists straight from the parser's events: nothing but the lists
// is kept, so a hostile body costs no more memory than its names, and
// members the program does not know are stepped over at any depth.
class ListsReader final : public nlohmann::json_sax<Json> {
 public:
  // After a successful parse: the lists read.
  fonts::OSLists take() { return std::move(lists_); }

  bool null() override { return scalar(Value::kNull); }
  bool boolean(bool) override { return scalar(Value::kOther); }
  bool number_integer(number_integer_t) override { return scalar(Value::kOther); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Value::kOther); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Value::kOther); }
  bool binary(binary_t&) override { return scalar(Value::kOther); }

  bool string(string_t& text) override {
    if (skipping_ > 0) return true;
    const Slot slot = slotOfNext();
    if (slot == Slot::kIgnored) return true;
    if (slot != Slot::kName) return false;
    listOpen().push_back(std::move(text));
    return true;
  }

  bool start_object(std::size_t) override {
    if (skipping_ > 0) return ++skipping_, true;
    switch (slotOfNext()) {
      case Slot::kTop:
        open_.push_back(Container::kRoot);
        return true;
      case Slot::kWindows:
        lists_.Windows.emplace();
        open_.push_back(Container::kWindows);
        return true;
      case Slot::kIgnored:
        skipping_ = 1;
        return true;
      default:
        return false;
    }
  }

  bool start_array(std::size_t) override {
    if (skipping_ > 0) return ++skipping_, true;
    switch (slotOfNext()) {
      case Slot::kSystem:
        lists_.Windows->System.clear();  // a repeated member: the last one counts
        open_.push_back(Container::kSystem);
        return true;
      case Slot::kOptional:
        lists_.Windows->Optional.clear();
        open_.push_back(Container::kOptional);
        return true;
      case Slot::kIgnored:
        skipping_ = 1;
        return true;
      default:
        return false;
    }
  }

  bool key(string_t& name) override {
    if (skipping_ > 0) return true;
    if (open_.back() == Container::kRoot) {
      member_ = name == "windows" ? Slot::kWindows : Slot::kIgnored;
    } else {
      member_ = name == "system" ? Slot::kSystem : name == "optional" ? Slot::kOptional : Slot::kIgnored;
    }
    return true;
  }

  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Container { kRoot, kWindows, kSystem, kOptional };
  // What the next value fills.
  enum class Slot { kTop, kWindows, kSystem, kOptional, kName, kIgnored };
  enum class Value { kNull, kOther };

  Slot slotOfNext() const {
    if (open_.empty()) return Slot::kTop;
    switch (open_.back()) {
      case Container::kRoot:
      case Container::kWindows:
        return member_;
      default:
        return Slot::kName;
    }
  }

  std::vector<std::string>& listOpen() {
    return open_.back() == Container::kSystem ? lists_.Windows->System : lists_.Windows->Optional;
  }

  // null stands for "none" wherever the lists allow a record or a list.
  bool scalar(Value value) {
    if (skipping_ > 0) return true;
    const Slot slot = slotOfNext();
    if (slot == Slot::kIgnored) return true;
    if (value != Value::kNull || slot == Slot::kName) return false;
    if (slot == Slot::kWindows) lists_.Windows.reset();
    if (slot == Slot::kSystem) lists_.Windows->System.clear();
    if (slot == Slot::kOptional) lists_.Windows->Optional.clear();
    return true;
  }

  bool close() {
    if (skipping_ > 0) return --skipping_, true;
    open_.pop_back();
    return true;
  }

  fonts::OSLists lists_;
  std::vector<Container> open_;
  Slot member_ = Slot::kIgnored;
  int skipping_ = 0;  // depth inside a member that is stepped over
};

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  std::string bytes;
  bool cut = false;  // more arrived than the limit
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  Body& body = *static_cast<Body*>(user);
  const std::size_t length = size * count;  // size is always 1
  const std::size_t room = kSiteListsBodyLimit - body.bytes.size();
  if (length > room) {
    body.bytes.append(data, room);
    body.cut = true;
    return 0;  // anything short of `length` ends the transfer
  }
  body.bytes.append(data, length);
  return length;
}

// Loopback addresses never go through a proxy, as in most HTTP clients (a
// test site runs there); the environment's own exceptions still count.
std::string noProxy() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      if (std::string_view(value) == "*") return "*";
      list += ',';
      list += value;
      break;
    }
  }
  return list;
}

// Opens curl's sockets close-on-exec, which curl itself does not do before
// 8.17. The tool runner closes what its children inherit anyway; this keeps
// the rule that the program holds no descriptor an exec would pass on.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
#if defined(SOCK_CLOEXEC)
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#else
  const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd != CURL_SOCKET_BAD) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

}  // namespace

std::optional<fonts::OSLists> listsOf(std::string_view body) {
  ListsReader reader;
  // Not strict: the first value counts, whatever follows it.
  const bool read = Json::sax_parse(body.begin(), body.end(), &reader, Json::input_format_t::json,
                                    /*strict=*/false);
  if (!read) return std::nullopt;
  return reader.take();
}

std::optional<fonts::OSLists> siteLists(const std::string& site, std::chrono::milliseconds limit) {
  initCurlOnce();
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::nullopt;

  const std::string url = site + "/os-fonts.json";
  const std::string agent = "Quillery Helper/" + std::string(kVersion);
  const std::string exceptions = noProxy();
  Body body;
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);  // the serving loop's scan calls this from its own thread
  curl_easy_setopt(handle, CURLOPT_NOPROXY, exceptions.c_str());
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");  // every coding curl decodes; the limit counts decoded bytes
  // A site may move its file (to a CDN, or from http to https); up to ten
  // hops, never to another protocol than http or https.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &openSocket);

  const CURLcode result = curl_easy_perform(handle);
  // A body stopped at the limit still has its first 4 MiB to decode.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && body.cut)) return std::nullopt;
  long status = 0;
  if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
    return std::nullopt;
  }
  return listsOf(body.bytes);
}

}  // namespace quillery::app
