// The certificate the HTTPS listener serves with: an X.509 certificate and
// its private key, held together and never changed once made. The serving
// loop replaces the one in use as a whole (an atomically swapped pointer);
// handshakes already under way keep the one they took.
#pragma once

#include <functional>
#include <memory>

#include <openssl/types.h>

namespace quillery::helper {

struct Certificate {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};
using CertificatePtr = std::shared_ptr<const Certificate>;

// Gives the certificate to use now, or null (the handshake then fails).
// Called from handshakes on several threads at once.
using CertificateGetter = std::function<CertificatePtr()>;

// Takes ownership of the OpenSSL objects (either may be null).
std::shared_ptr<X509> ownX509(X509* cert);
std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* key);

}  // namespace quillery::helper
