#include "app/cert.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/macos/keychain.h"
#include "app/platform.h"
#include "support/fake_tools.h"
#include "support/font_writer.h"
#include "support/program.h"

namespace quillery::app {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using Strings = std::vector<std::string>;

void spit(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

// Points the system trust of this test process at a bundle file of its own.
class TrustBundle {
 public:
  TrustBundle() {
    spit(path(), "");
    ::setenv("SSL_CERT_FILE", path().c_str(), 1);
    ::setenv("SSL_CERT_DIR", folder_.path().c_str(), 1);
  }
  ~TrustBundle() {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
  std::string path() const { return folder_.path() + "/bundle.pem"; }

 private:
  testing::TempDir folder_;
};

// The login keychain as the security tool keeps it: added certificates
// become trusted (they go into the trust bundle), deleted ones leave it. A
// scripted FakeTools cannot stand in: trust has to follow the calls.
class FakeKeychain final : public ToolRunner {
 public:
  explicit FakeKeychain(const TrustBundle& bundle) : bundle_(bundle) {}

  Expected<ToolOutput> run(const std::string& program, const Strings& args, std::chrono::milliseconds,
                           Streams) const override {
    calls.push_back(program);
    for (const std::string& arg : args) calls.back() += " " + arg;
    if (!args.empty() && args[0] == "add-trusted-cert") {
      const std::string pem = slurp(args.back());
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      entries[fingerprint(certificate)] = pem;
      X509_free(certificate);
    } else if (args.size() >= 3 && args[0] == "delete-certificate") {
      if (entries.erase(args[2]) == 0) return ToolOutput{44, "not found"};
    }
    std::string all;
    for (const auto& [print, pem] : entries) all += pem;
    spit(bundle_.path(), all);
    return ToolOutput{0, ""};
  }

  void startDetached(const std::string&, const Strings&) const override {}
  Expected<std::optional<int>> startWatched(const std::string& program, const Strings&,
                                            std::chrono::milliseconds) const override {
    return fail("no detached tools in the keychain: " + program);
  }

  mutable Strings calls;                               // program and arguments
  mutable std::map<std::string, std::string> entries;  // fingerprint -> PEM

 private:
  const TrustBundle& bundle_;
};

nlohmann::json profileOf(const std::string& folder) {
  const CertFiles files = certFiles(folder);
  auto ran = systemTools().run(
      "/usr/bin/python3", {QUILLERY_SOURCE_DIR "/tests/cert_profile.py", files.certificate, files.key}, 60s);
  EXPECT_TRUE(ran && ran->status == 0) << (ran ? ran->out : ran.error().text);
  return ran && ran->status == 0 ? nlohmann::json::parse(ran->out) : nlohmann::json::object();
}

TEST(MakeCertificate, EveryProfileItemReadBackByAnotherReader) {
  testing::TempDir folder;
  const auto now = Clock::from_time_t(1'800'000'000);
  ASSERT_TRUE(makeCertificate(folder.path(), now));
  const nlohmann::json p = profileOf(folder.path());
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p["version"], "v3");
  EXPECT_EQ(p["signature"], "ecdsa-with-SHA256");
  EXPECT_EQ(p["curve"], "secp256r1");
  const nlohmann::json subject = nlohmann::json::array(
      {nlohmann::json::array({"2.5.4.10", "Quillery"}),
       nlohmann::json::array({"2.5.4.3", "Quillery Helper (this computer only)"})});
  EXPECT_EQ(p["subject"], subject);
  EXPECT_EQ(p["subject_rdns"], 2);
  EXPECT_EQ(p["issuer_is_subject"], true);
  EXPECT_EQ(p["not_before"], 1'800'000'000 - 3600);
  EXPECT_EQ(p["not_after"], 1'800'000'000 + 800 * 86400);
  // critical, then digital signature alone of the eight usages
  EXPECT_EQ(p["key_usage"], nlohmann::json::parse("[true,true,false,false,false,false,false,false]"));
  EXPECT_EQ(p["ext_key_usage"], nlohmann::json::array({p["server_auth"]}));
  EXPECT_EQ(p["basic_constraints"], nlohmann::json::parse("[true,false,null]"));
  EXPECT_EQ(p["dns"], nlohmann::json::array({"localhost"}));
  EXPECT_EQ(p["ips"], nlohmann::json::array({"127.0.0.1", "::1"}));
  EXPECT_EQ(p["extensions"], 4);
  EXPECT_EQ(p["key_label"], "-----BEGIN EC PRIVATE KEY-----");
  EXPECT_EQ(p["same_key"], true);

  const X509Ref leaf = readLeaf(folder.path());
  ASSERT_TRUE(leaf);
  EXPECT_EQ(fingerprint(leaf.get()), p["sha1"].get<std::string>());
  for (const std::string& file : {certFiles(folder.path()).key, certFiles(folder.path()).certificate}) {
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << file;
  }
}

TEST(MakeCertificate, SerialsAreRandomAndBelowTwoToThe127) {
  std::set<std::string> serials;
  for (int i = 0; i < 8; ++i) {
    testing::TempDir folder;
    ASSERT_TRUE(makeCertificate(folder.path()));
    const std::string serial = profileOf(folder.path())["serial"];
    // 2^127 = 170141183460469231731687303715884105728 has 39 digits.
    EXPECT_TRUE(serial.size() < 39 || (serial.size() == 39 && serial < "170141183460469231731687303715884105728"))
        << serial;
    serials.insert(serial);
  }
  EXPECT_EQ(serials.size(), 8u);
}

TEST(LoadCertificate, ServedOnlyWithThirtyDaysLeft) {
  testing::TempDir folder;
  const auto made = Clock::from_time_t(1'800'000'000);
  ASSERT_TRUE(makeCertificate(folder.path(), made));
  const auto end = made + kValidity;
  EXPECT_TRUE(loadCertificate(folder.path(), end - 31 * 24h));
  EXPECT_TRUE(loadCertificate(folder.path(), end - 30 * 24h));
  EXPECT_FALSE(loadCertificate(folder.path(), end - 30 * 24h + 1s));
  EXPECT_FALSE(loadCertificate(folder.path(), end - 29 * 24h));
  EXPECT_TRUE(readLeaf(folder.path()));  // dates are not readLeaf's business
}

TEST(LoadCertificate, BrokenPairsGiveNothing) {
  testing::TempDir good, other;
  ASSERT_TRUE(makeCertificate(good.path()));
  ASSERT_TRUE(makeCertificate(other.path()));
  const CertFiles files = certFiles(good.path());
  const std::string certificate = slurp(files.certificate);
  const std::string key = slurp(files.key);
  const std::string otherKey = slurp(certFiles(other.path()).key);
  const X509Ref leaf = readLeaf(good.path());
  ASSERT_TRUE(loadCertificate(good.path()));

  struct Case {
    std::string name, certificate, key;
    bool leafRead;
  };
  std::string der;
  {
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(leaf.get(), &bytes);
    der.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
  }
  const std::string labelled = "-----BEGIN TRUSTED CERTIFICATE-----" +
                               certificate.substr(certificate.find('\n'), certificate.find("-----END") -
                                                                              certificate.find('\n')) +
                               "-----END TRUSTED CERTIFICATE-----\n";
  const Case cases[] = {
      {"wrong key", certificate, otherKey, true},
      {"key missing", certificate, "", true},
      {"key not PEM", certificate, "not a key\n", true},
      {"certificate as DER", der, key, false},
      {"certificate not PEM", "hello\n", key, false},
      {"certificate empty", "", key, false},
      {"only another label first", labelled, key, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(files.certificate, c.certificate);
    spit(files.key, c.key);
    EXPECT_FALSE(loadCertificate(good.path()));
    EXPECT_EQ(readLeaf(good.path()) != nullptr, c.leafRead);
  }

  // Another block ahead of the certificate: the leaf reader takes it, the
  // pair loader skips it.
  spit(files.certificate, labelled + certificate);
  spit(files.key, key);
  EXPECT_TRUE(loadCertificate(good.path()));
  EXPECT_EQ(fingerprint(readLeaf(good.path()).get()), fingerprint(leaf.get()));

  // Every cut of the certificate file loads nothing (or, from where the
  // block is whole, the pair) and never crashes.
  for (std::size_t cut = 0; cut < certificate.size(); ++cut) {
    spit(files.certificate, certificate.substr(0, cut));
    const bool whole = certificate.substr(0, cut).find("-----END CERTIFICATE-----") != std::string::npos;
    ASSERT_EQ(loadCertificate(good.path()) != nullptr, whole) << cut;
  }
}

TEST(Trusted, FollowsTheSystemStore) {
  TrustBundle bundle;
  testing::TempDir folder, other;
  ASSERT_TRUE(makeCertificate(folder.path()));
  ASSERT_TRUE(makeCertificate(other.path()));
  const X509Ref leaf = readLeaf(folder.path());
  EXPECT_FALSE(trusted(leaf.get()));
  EXPECT_FALSE(trusted(nullptr));
  spit(bundle.path(), slurp(certFiles(other.path()).certificate));
  EXPECT_FALSE(trusted(leaf.get()));
  spit(bundle.path(), slurp(certFiles(folder.path()).certificate));
  EXPECT_TRUE(trusted(leaf.get()));

  App app;
  app.data = folder.path();
  EXPECT_TRUE(tlsCertificate(app));
  app.data = other.path();
  EXPECT_FALSE(tlsCertificate(app));  // loads, but is not trusted
  EXPECT_TRUE(readLeaf(other.path()));
}

class TrustNew : public ::testing::Test {
 protected:
  TrustNew() {
    app_.env.Home = home_.path();
    app_.data = home_.path() + "/data";
  }
  // The data folder's entries other than the pair.
  Strings strays() const {
    Strings names;
    for (const auto& entry : fs::directory_iterator(app_.data)) {
      const std::string name = entry.path().filename().string();
      if (name != "https-certificate.pem" && name != "https-key.pem") names.push_back(name);
    }
    return names;
  }
  std::string keychainPath() const { return home_.path() + "/Library/Keychains/login.keychain-db"; }

  testing::TempDir home_;
  App app_;
  TrustBundle bundle_;
};

TEST_F(TrustNew, TwoSuccessesLeaveTheNewerAlone) {
  FakeKeychain keychain(bundle_);
  app_.tools = &keychain;
  ASSERT_TRUE(trustNewCertificate(app_));
  const std::string first = fingerprint(readLeaf(app_.data).get());
  const auto again = trustNewCertificate(app_);
  ASSERT_TRUE(again) << again.error().text;
  const TlsCertificateRef served = tlsCertificate(app_);
  ASSERT_TRUE(served);
  const std::string second = fingerprint(served->leaf.get());
  EXPECT_NE(first, second);
  ASSERT_EQ(keychain.entries.size(), 1u);
  EXPECT_EQ(keychain.entries.begin()->first, second);
  EXPECT_EQ(strays(), Strings{});
  ASSERT_EQ(keychain.calls.size(), 3u);
  EXPECT_TRUE(keychain.calls[1].starts_with("/usr/bin/security add-trusted-cert -r trustRoot -p ssl -k " +
                                            keychainPath() + " " + app_.data + "/new-certificate-"))
      << keychain.calls[1];
  EXPECT_TRUE(keychain.calls[1].ends_with("/https-certificate.pem"));
  EXPECT_EQ(keychain.calls[2], "/usr/bin/security delete-certificate -Z " + first + " " + keychainPath());
}

TEST_F(TrustNew, FailuresLeaveThePairAndTakeTheNewOneOut) {
  FakeKeychain keychain(bundle_);
  app_.tools = &keychain;
  ASSERT_TRUE(trustNewCertificate(app_));
  const std::string certificate = slurp(certFiles(app_.data).certificate);
  const std::string key = slurp(certFiles(app_.data).key);

  struct Case {
    std::string name;
    Expected<ToolOutput> answer;
    std::string error;
  };
  const Case cases[] = {
      {"cancelled", ToolOutput{1, "\n  SecTrustSettingsSetTrustSettings: The authorization was canceled.\n"},
       "exit status 1: SecTrustSettingsSetTrustSettings: The authorization was canceled."},
      {"killed", ToolOutput{-1, ""}, "stopped at the deadline or by a signal: "},
      {"not started", fail("could not start /usr/bin/security"), "could not start /usr/bin/security: "},
      // The bundle does not hold the new certificate: the system does not trust it.
      {"added but not trusted", ToolOutput{0, ""}, "added, but macOS does not vouch for it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeTools tools;
    tools.answer(c.answer).otherwise(ToolOutput{44, "The specified item could not be found in the keychain.\n"});
    app_.tools = &tools;
    const auto result = trustNewCertificate(app_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.error);
    const std::vector<testing::ToolCall> calls = tools.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args.at(0), "add-trusted-cert");
    EXPECT_EQ(calls[0].streams, Streams::kBoth);
    // The new certificate is taken out of the keychain, never the one in place.
    const std::string added = calls[0].args.back();
    EXPECT_EQ(calls[1], testing::ToolCall::run("/usr/bin/security",
                                               {"delete-certificate", "-Z", calls[1].args.at(2), keychainPath()},
                                               30s));
    EXPECT_NE(calls[1].args.at(2), fingerprint(readLeaf(app_.data).get()));
    EXPECT_EQ(calls[1].args.at(2).size(), 40u);
    EXPECT_EQ(slurp(certFiles(app_.data).certificate), certificate);
    EXPECT_EQ(slurp(certFiles(app_.data).key), key);
    EXPECT_FALSE(fs::exists(added));
    EXPECT_EQ(strays(), Strings{});
  }
  EXPECT_EQ(keychain.entries.size(), 1u);
}

TEST_F(TrustNew, WithoutTheSecurityToolItFails) {
  // This system has no /usr/bin/security: the start fails and says why.
  app_.tools = &systemTools();
  const auto result = trustNewCertificate(app_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text.starts_with("could not start /usr/bin/security")) << result.error().text;
  EXPECT_TRUE(result.error().text.ends_with(": ")) << result.error().text;
  EXPECT_FALSE(fs::exists(certFiles(app_.data).certificate));
  EXPECT_EQ(strays(), Strings{});
}

TEST_F(TrustNew, DataFolderThatCannotBeMade) {
  home_.write("blocked", {});
  app_.data = home_.path() + "/blocked/data";
  testing::FakeTools tools;
  app_.tools = &tools;
  EXPECT_FALSE(trustNewCertificate(app_));
  EXPECT_TRUE(tools.calls().empty());
}

}  // namespace
}  // namespace quillery::app
