// The platform layer on Linux (and any system but macOS and Windows).
#include <limits.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <memory>

#include "app/files.h"
#include "base/text.h"

#include "app/platform.h"

namespace quillery::app {

std::string_view osName() { return "linux"; }

std::string executablePath() {
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  // A full buffer may be a cut path; better none than a wrong one.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

void openURL(const ToolRunner& tools, const std::string& address) {
  tools.startDetached("/usr/bin/xdg-open", {address});
}

bool isThisProgram(std::string_view psOutput) {
  if (psOutput.find("Quillery Helper") != std::string_view::npos) return true;
  // ps prints the command name the kernel keeps: the executable's base name
  // cut to 15 bytes, as /proc/self/comm gives it for this process.
  static const std::string own = [] {
    const std::optional<std::string> comm = readSmallFile("/proc/self/comm", 64);
    return comm ? std::string(trimAsciiSpace(*comm)) : std::string();
  }();
  return !own.empty() && trimAsciiSpace(psOutput) == own;
}

bool trusted(X509* certificate) {
  if (certificate == nullptr) return false;
  // Read anew at every call: the store files may have changed meanwhile.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  bool ok = store && context && X509_STORE_set_default_paths(store.get()) == 1 &&
            X509_STORE_CTX_init(context.get(), store.get(), certificate, nullptr) == 1 &&
            X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(context.get()), "127.0.0.1") == 1 &&
            X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER) == 1;
  // Our certificates share one subject. Without this flag OpenSSL takes the
  // first stored certificate of that subject as the issuer, so an old one
  // still in the store would hide a new one; with it, a certificate that is
  // itself in the store is matched exactly.
  if (ok) X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(context.get()), X509_V_FLAG_PARTIAL_CHAIN);
  ok = ok && X509_verify_cert(context.get()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace quillery::app
