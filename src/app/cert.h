// The local HTTPS certificate: a self-signed ECDSA P-256 certificate for the
// loopback address only, kept with its key as two PEM files in a folder, made
// trusted in the person's login keychain (macos/keychain.h), and served only
// while it is trusted and has at least 30 days left.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "app/app.h"
#include "app/places.h"
#include "base/error.h"

namespace quillery::app {

// A certificate is never served with less than this left of its validity.
inline constexpr std::chrono::hours kMinLeft{30 * 24};
// How long a new certificate is valid.
inline constexpr std::chrono::hours kValidity{800 * 24};

using X509Ref = std::shared_ptr<X509>;

// A certificate to serve with: the certificate blocks of the certificate
// file in file order, the private key that belongs to the first, and that
// first certificate parsed as the leaf.
struct TlsCertificate {
  std::vector<X509Ref> chain;
  std::shared_ptr<EVP_PKEY> key;
  X509Ref leaf;
};
using TlsCertificateRef = std::shared_ptr<const TlsCertificate>;

// Makes a new key and certificate, valid from an hour before `now` to 800
// days after it, and writes the key file (SEC 1 PEM), then the certificate
// file, both with mode 0600. Nothing is written when making them fails.
Expected<void> makeCertificate(const std::string& folder,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The pair of `folder` when the key belongs to the first certificate block
// and at least kMinLeft is left at `now`; null otherwise.
TlsCertificateRef loadCertificate(const std::string& folder,
                                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The first PEM block of the certificate file, whatever its label, parsed
// as a certificate; null when missing or unreadable. Dates are not looked at.
X509Ref readLeaf(const std::string& folder);

// Moves the pair from one folder to another by renaming, key first.
Expected<void> placeCertificate(const std::string& from, const std::string& to);

// SHA-1 of the certificate's DER encoding in 40 upper-case hex digits.
std::string fingerprint(X509* certificate);

// The data folder's pair when it loads and the system trusts it; else null.
// Reads the files anew at every call.
TlsCertificateRef tlsCertificate(const App& app);

}  // namespace quillery::app
