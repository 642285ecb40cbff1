// The platform layer on macOS.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <mach-o/dyld.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>

#include "app/platform.h"

namespace quillery::app {

std::string_view osName() { return "macos"; }

std::string executablePath() {
  // The path the program was started by, relative when it was started so.
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  if (size == 0) return {};
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
  path.resize(std::strlen(path.c_str()));
  return path;
}

void openURL(const ToolRunner& tools, const std::string& address) {
  tools.startDetached("/usr/bin/open", {address});
}

bool isThisProgram(std::string_view psOutput) {
  return psOutput.find("Quillery Helper") != std::string_view::npos;
}

bool trusted(X509* certificate) {
  if (certificate == nullptr) return false;
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  if (length <= 0) return false;
  CFDataRef data = CFDataCreate(nullptr, der, length);
  OPENSSL_free(der);
  if (data == nullptr) return false;
  SecCertificateRef secCertificate = SecCertificateCreateWithData(nullptr, data);
  CFRelease(data);
  if (secCertificate == nullptr) return false;
  // The SSL server policy checks the name against the IP addresses and the
  // extended key usage; the trust settings of the login keychain apply.
  SecPolicyRef policy = SecPolicyCreateSSL(true, CFSTR("127.0.0.1"));
  SecTrustRef trust = nullptr;
  bool ok = false;
  if (policy != nullptr && SecTrustCreateWithCertificates(secCertificate, policy, &trust) == errSecSuccess) {
    ok = SecTrustEvaluateWithError(trust, nullptr);
  }
  if (trust != nullptr) CFRelease(trust);
  if (policy != nullptr) CFRelease(policy);
  CFRelease(secCertificate);
  return ok;
}

}  // namespace quillery::app
