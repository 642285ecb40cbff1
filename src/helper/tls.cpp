#include "helper/tls.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace quillery::helper {

std::shared_ptr<X509> ownX509(X509* cert) { return {cert, &X509_free}; }
std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* key) { return {key, &EVP_PKEY_free}; }

}  // namespace quillery::helper
