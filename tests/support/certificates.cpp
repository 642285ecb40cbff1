#include "support/certificates.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace quillery::testing {

namespace {

void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) throw std::runtime_error("bad extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

helper::CertificatePtr makeCertificate(const std::string& commonName, const std::string& alternativeNames) {
  auto key = helper::ownKey(EVP_EC_gen("P-256"));
  auto cert = helper::ownX509(X509_new());
  if (!key || !cert) throw std::runtime_error("no key or certificate");
  X509_set_version(cert.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), NID_subject_alt_name, alternativeNames.c_str());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("signing failed");
  return std::make_shared<const helper::Certificate>(helper::Certificate{cert, key});
}

SystemRoots::SystemRoots(const helper::CertificatePtr& root)
    : path_(::testing::TempDir() + "/roots-" + std::to_string(::getpid()) + ".pem") {
  {
    const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path_.c_str(), "w"), &std::fclose);
    if (!file || PEM_write_X509(file.get(), root->cert.get()) != 1) throw std::runtime_error("cannot write the roots");
  }
  ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
}

SystemRoots::~SystemRoots() {
  ::unsetenv("SSL_CERT_FILE");
  std::remove(path_.c_str());
}

}  // namespace quillery::testing
