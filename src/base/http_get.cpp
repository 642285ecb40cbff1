#include "base/http_get.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

namespace quillery {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Collected {
  std::string& bytes;
  std::size_t cap;
  bool cut = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  Collected& body = *static_cast<Collected*>(user);
  const std::size_t length = size * count;  // size is always 1
  const std::size_t room = body.cap - body.bytes.size();
  if (length > room) {
    body.bytes.append(data, room);
    body.cut = true;
    return 0;  // anything short of `length` ends the transfer
  }
  body.bytes.append(data, length);
  return length;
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

// Loopback addresses never go through a proxy, as in most HTTP clients; the
// environment's own exceptions still count.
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

}  // namespace

std::optional<HttpGot> httpGet(const std::string& url, std::chrono::milliseconds limit, std::size_t bodyCap,
                               const std::function<bool(void* curl)>& configure) {
  initCurlOnce();
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::nullopt;

  HttpGot got;
  Collected body{got.body, bodyCap};
  const std::string exceptions = noProxy();
  CURL* handle = curl.get();
  // Without its time limit a transfer could wait for ever, without the
  // proxy exceptions it could leave the machine: each option must take.
  const bool configured = curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                          curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
                          curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count())) == CURLE_OK &&
                          curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&  // called from many threads
                          curl_easy_setopt(handle, CURLOPT_NOPROXY, exceptions.c_str()) == CURLE_OK &&
                          curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &openSocket) == CURLE_OK &&
                          curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect) == CURLE_OK &&
                          curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body) == CURLE_OK &&
                          (!configure || configure(handle));
  if (!configured) return std::nullopt;

  const CURLcode result = curl_easy_perform(handle);
  got.cut = body.cut;
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && body.cut)) return std::nullopt;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &got.status);
  return got;
}

}  // namespace quillery
