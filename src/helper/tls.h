// The certificate the HTTPS listener serves with: an X.509 certificate and
// its private key, held together and never changed once made. The serving
// loop replaces the one in use as a whole (a CertificateSlot); handshakes
// already under way keep the one they took.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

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

// The certificate in use, replaced as a whole from one thread and read from
// many. A lock, not std::atomic<std::shared_ptr>: Apple's C++ library has no
// atomic shared pointer, and a read is one short critical section per
// handshake.
class CertificateSlot {
 public:
  explicit CertificateSlot(CertificatePtr certificate = nullptr) : certificate_(std::move(certificate)) {}
  CertificatePtr load() const {
    std::lock_guard lock(mu_);
    return certificate_;
  }
  void store(CertificatePtr certificate) {
    CertificatePtr old;  // the old one goes outside the lock
    std::lock_guard lock(mu_);
    old.swap(certificate_);
    certificate_ = std::move(certificate);
  }

 private:
  mutable std::mutex mu_;
  CertificatePtr certificate_;
};

// Takes ownership of the OpenSSL objects (either may be null).
std::shared_ptr<X509> ownX509(X509* cert);
std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* key);

}  // namespace quillery::helper
