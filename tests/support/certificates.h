// Self-signed certificates for TLS tests: ECDSA P-256, valid now for a
// day, naming the IP address 127.0.0.1 (as the program's own does).
#pragma once

#include <string>

#include "helper/tls.h"

namespace quillery::testing {

helper::CertificatePtr makeCertificate(const std::string& commonName);

}  // namespace quillery::testing
