#include "app/cert.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "app/files.h"
#include "app/platform.h"
#include "base/text.h"
#include "helper/tls.h"

namespace quillery::app {

namespace {

// A real pair is well under 4 KiB; a bigger file is not ours.
constexpr std::size_t kMaxPemFile = std::size_t{1} << 20;

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using Asn1Integer = std::unique_ptr<ASN1_INTEGER, Freer<ASN1_INTEGER, ASN1_INTEGER_free>>;
using X509Name = std::unique_ptr<X509_NAME, Freer<X509_NAME, X509_NAME_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;

using helper::ownKey;
using helper::ownX509;

// OpenSSL keeps failures in a per-thread queue; ours are reported as values,
// so the queue is emptied rather than left for an unrelated later call.
tl::unexpected<Error> sslFail(std::string text) {
  ERR_clear_error();
  return fail(std::move(text));
}

// Never asks for a pass phrase: an encrypted key is not ours, and the
// default callback would prompt on the terminal.
int noPassword(char*, int, int, void*) { return 0; }

Bio memoryOf(const std::string& bytes) {
  return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

struct PemBlock {
  std::string label;
  std::string bytes;
};

// The PEM blocks of `text` in order, up to the first that does not decode.
std::vector<PemBlock> pemBlocks(const std::string& text) {
  std::vector<PemBlock> blocks;
  Bio bio = memoryOf(text);
  if (!bio) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    blocks.push_back({name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return blocks;
}

X509Ref parseCertificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ref parsed = ownX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Bytes after the certificate mean the block is not one certificate.
  if (parsed && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) parsed.reset();
  ERR_clear_error();
  return parsed;
}

std::optional<std::time_t> notAfter(X509* certificate) {
  std::tm end{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &end) != 1) return std::nullopt;
  return timegm(&end);
}

// A 127-bit serial number: uniform over 0 to 2^127 - 1.
Expected<Asn1Integer> randomSerial() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return sslFail("no random serial number");
  bytes[0] &= 0x7f;
  Bignum number(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!number) return sslFail("no random serial number");
  Asn1Integer serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
  if (!serial) return sslFail("no random serial number");
  return serial;
}

Expected<void> addExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_nconf_nid(nullptr, &context, nid, value));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
    return sslFail(std::string("could not add the certificate extension ") + value);
  }
  return {};
}

// The certificate of the profile, self-signed with `key`.
Expected<X509Ref> newCertificate(EVP_PKEY* key, std::time_t now) {
  X509Ref certificate = ownX509(X509_new());
  if (!certificate) return sslFail("could not make a certificate");
  X509* x = certificate.get();
  auto serial = randomSerial();
  if (!serial) return fail(serial.error());
  X509Name name(X509_NAME_new());
  // Two relative distinguished names, organisation first.
  const bool named =
      name &&
      X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("Quillery"), -1, -1, 0) == 1 &&
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("Quillery Helper (this computer only)"),
                                 -1, -1, 0) == 1;
  std::time_t start = now;
  if (!named || X509_set_version(x, X509_VERSION_3) != 1 || X509_set_serialNumber(x, serial->get()) != 1 ||
      X509_set_subject_name(x, name.get()) != 1 || X509_set_issuer_name(x, name.get()) != 1 ||
      X509_time_adj_ex(X509_getm_notBefore(x), 0, -3600, &start) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(x), static_cast<int>(kValidity.count() / 24), 0, &start) == nullptr ||
      X509_set_pubkey(x, key) != 1) {
    return sslFail("could not fill in the certificate");
  }
  for (const auto& [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature"},
                                   std::pair{NID_ext_key_usage, "serverAuth"},
                                   std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                                   std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"}}) {
    if (auto added = addExtension(x, nid, value); !added) return fail(added.error());
  }
  if (X509_sign(x, key, EVP_sha256()) <= 0) return sslFail("could not sign the certificate");
  return certificate;
}

}  // namespace

Expected<void> makeCertificate(const std::string& folder, std::chrono::system_clock::time_point now) {
  std::shared_ptr<EVP_PKEY> key = ownKey(EVP_EC_gen("P-256"));
  if (!key) return sslFail("could not make a P-256 key");
  auto certificate = newCertificate(key.get(), std::chrono::system_clock::to_time_t(now));
  if (!certificate) return fail(certificate.error());

  // The key's PEM stays in memory that OpenSSL wipes when it is freed.
  Bio keyPem(BIO_new(BIO_s_secmem()));
  if (!keyPem || PEM_write_bio_PrivateKey_traditional(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                                      nullptr) != 1) {
    return sslFail("could not encode the private key");
  }
  Bio certificatePem(BIO_new(BIO_s_mem()));
  if (!certificatePem || PEM_write_bio_X509(certificatePem.get(), certificate->get()) != 1) {
    return sslFail("could not encode the certificate");
  }
  char* bytes = nullptr;
  const long keyLength = BIO_get_mem_data(keyPem.get(), &bytes);
  const CertFiles files = certFiles(folder);
  if (auto written = writePrivateFile(files.key, std::string_view(bytes, static_cast<std::size_t>(keyLength)));
      !written) {
    return written;
  }
  const long certificateLength = BIO_get_mem_data(certificatePem.get(), &bytes);
  return writePrivateFile(files.certificate, std::string_view(bytes, static_cast<std::size_t>(certificateLength)));
}

TlsCertificateRef loadCertificate(const std::string& folder, std::chrono::system_clock::time_point now) {
  const CertFiles files = certFiles(folder);
  const std::optional<std::string> certificateText = readSmallFile(files.certificate, kMaxPemFile);
  if (!certificateText) return nullptr;
  auto loaded = std::make_shared<TlsCertificate>();
  for (const PemBlock& block : pemBlocks(*certificateText)) {
    if (block.label != "CERTIFICATE") continue;
    X509Ref parsed = parseCertificate(block.bytes);
    if (!parsed) return nullptr;
    loaded->chain.push_back(std::move(parsed));
  }
  if (loaded->chain.empty()) return nullptr;
  loaded->leaf = loaded->chain.front();

  std::optional<std::string> keyText = readSmallFile(files.key, kMaxPemFile);
  if (!keyText) return nullptr;
  Bio keyBio = memoryOf(*keyText);
  loaded->key = ownKey(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassword, nullptr) : nullptr);
  OPENSSL_cleanse(keyText->data(), keyText->size());
  ERR_clear_error();
  if (!loaded->key || X509_check_private_key(loaded->leaf.get(), loaded->key.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }

  const std::optional<std::time_t> end = notAfter(loaded->leaf.get());
  if (!end) return nullptr;
  if (std::chrono::system_clock::from_time_t(*end) - now < kMinLeft) return nullptr;
  return loaded;
}

X509Ref readLeaf(const std::string& folder) {
  const std::optional<std::string> text = readSmallFile(certFiles(folder).certificate, kMaxPemFile);
  if (!text) return nullptr;
  const std::vector<PemBlock> blocks = pemBlocks(*text);
  if (blocks.empty()) return nullptr;
  return parseCertificate(blocks.front().bytes);
}

Expected<void> placeCertificate(const std::string& from, const std::string& to) {
  const CertFiles source = certFiles(from);
  const CertFiles target = certFiles(to);
  for (const auto& [a, b] : {std::pair{source.key, target.key}, std::pair{source.certificate, target.certificate}}) {
    if (std::rename(a.c_str(), b.c_str()) != 0) return fail("could not move " + a + ": " + osError(errno).text);
  }
  return {};
}

std::string fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (certificate == nullptr || X509_digest(certificate, EVP_sha1(), digest, &length) != 1) {
    ERR_clear_error();
    return {};
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

TlsCertificateRef tlsCertificate(const App& app) {
  TlsCertificateRef loaded = loadCertificate(app.data);
  if (!loaded || !trusted(loaded->leaf.get())) return nullptr;
  return loaded;
}

}  // namespace quillery::app
