// Self-signed certificates for TLS tests: ECDSA P-256, valid now for a
// day, naming the IP address 127.0.0.1 (as the program's own does) unless
// told other subject alternative names ("DNS:localhost").
#pragma once

#include <string>

#include "helper/tls.h"

namespace quillery::testing {

helper::CertificatePtr makeCertificate(const std::string& commonName,
                                       const std::string& alternativeNames = "IP:127.0.0.1");

// While it lives, OpenSSL's default trust store (SSL_CERT_FILE, which the
// system's roots are read from) holds `root` alone.
class SystemRoots {
 public:
  explicit SystemRoots(const helper::CertificatePtr& root);
  ~SystemRoots();
  SystemRoots(const SystemRoots&) = delete;
  SystemRoots& operator=(const SystemRoots&) = delete;

 private:
  std::string path_;
};

}  // namespace quillery::testing
