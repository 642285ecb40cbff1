#include "helper/tls_context.h"

#include <openssl/ssl.h>

namespace quillery::helper {

namespace ssl = boost::asio::ssl;

namespace {

// Called at every handshake: the getter's certificate now, or a failed
// handshake ("no certificate") when it gives none.
int pickCertificate(SSL* ssl, void* arg) {
  const auto& getter = *static_cast<const CertificateGetter*>(arg);
  CertificatePtr certificate;
  try {
    certificate = getter();
  } catch (...) {  // nothing may be thrown through OpenSSL
    return 0;
  }
  if (!certificate || !certificate->cert || !certificate->key) return 0;
  return SSL_use_cert_and_key(ssl, certificate->cert.get(), certificate->key.get(), nullptr, 1) == 1 ? 1 : 0;
}

struct TlsSetup {
  explicit TlsSetup(CertificateGetter getter) : getter(std::move(getter)) {}
  CertificateGetter getter;
  ssl::context context{ssl::context::tls_server};
};

}  // namespace

std::shared_ptr<ssl::context> tlsContext(CertificateGetter getter) {
  auto setup = std::make_shared<TlsSetup>(std::move(getter));
  SSL_CTX* native = setup->context.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // No resumption: every connection gets the certificate in use at its own
  // handshake, never one a session started with before a replacement.
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(native, 0);
  SSL_CTX_set_cert_cb(native, &pickCertificate, &setup->getter);
  return std::shared_ptr<ssl::context>(setup, &setup->context);
}

}  // namespace quillery::helper
