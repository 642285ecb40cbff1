#include "helper/tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace quillery::helper {

std::shared_ptr<X509> ownX509(X509* cert) { return {cert, &X509_free}; }
std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* key) { return {key, &EVP_PKEY_free}; }

Expected<CertificatePtr> CertificateFromPEM(std::string_view certPEM, std::string_view keyPEM) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
      BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())), &BIO_free);
  const std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())), &BIO_free);
  if (!certBio || !keyBio) return fail("out of memory");
  auto cert = ownX509(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!cert) return fail("not a PEM certificate");
  auto key = ownKey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail("not a PEM private key");
  if (X509_check_private_key(cert.get(), key.get()) != 1) return fail("the key does not belong to the certificate");
  return std::make_shared<const Certificate>(Certificate{std::move(cert), std::move(key)});
}

}  // namespace quillery::helper
