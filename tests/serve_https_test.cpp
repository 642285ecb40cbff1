// --serve with the local HTTPS certificate: the real program on the fixed
// HTTPS ports (a resource lock keeps these tests apart), its certificate
// trusted through SSL_CERT_FILE.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/cert.h"
#include "base/process.h"
#include "helper/hello.h"
#include "support/font_writer.h"
#include "support/program.h"

namespace quillery::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::slurp;

class ServeHttps : public ::testing::Test {
 protected:
  ServeHttps() : port_(testing::freePort()) { fs::create_directories(data()); }

  std::string data() const { return home_.path() + "/.local/share/quillery-helper"; }
  std::string logPath() const { return home_.path() + "/.local/state/quillery-helper/quillery-helper.log"; }
  std::string bundle() const { return home_.path() + "/trusted.pem"; }
  // Trusts exactly the certificates of these folders.
  void trust(const std::vector<std::string>& folders) const {
    std::string all;
    for (const std::string& folder : folders) all += slurp(certFiles(folder).certificate);
    std::ofstream(bundle(), std::ios::trunc) << all;
  }
  std::unique_ptr<testing::Program> serve() const {
    return std::make_unique<testing::Program>(std::vector<std::string>{"--serve", "--port", std::to_string(port_)},
                                              home_.path(),
                                              std::map<std::string, std::string>{{"SSL_CERT_FILE", bundle()},
                                                                                 {"SSL_CERT_DIR", home_.path()}});
  }
  // The log once it holds `count` lines containing `text`.
  std::string logWith(const std::string& text, int count = 1) const {
    return testing::waitForFile(logPath(), [&](const std::string& log) {
      int found = 0;
      for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
      return found >= count;
    });
  }
  // The HTTPS port named in the start-up line.
  static int httpsPortIn(const std::string& log) {
    const std::string mark = ", and over HTTPS on port ";
    const std::size_t at = log.find(mark);
    return at == std::string::npos ? 0 : std::stoi(log.substr(at + mark.size()));
  }

  testing::TempDir home_;
  int port_;
};

TEST_F(ServeHttps, ServesTheTrustedCertificateAndReadsItAgainOnRequest) {
  ASSERT_TRUE(makeCertificate(data()));
  const X509Ref first = readLeaf(data());
  trust({data()});
  auto program = serve();
  const std::string started = logWith("Listening on port");
  const int https = httpsPortIn(started);
  ASSERT_TRUE(https >= 36690 && https <= 36692) << started;
  EXPECT_NE(started.find("Listening on port " + std::to_string(port_) + ", and over HTTPS on port " +
                         std::to_string(https) + " (Safari), for pages of "),
            std::string::npos);

  // curl, trusting only this certificate, reads the hello over HTTPS.
  const auto curl = systemTools().run(
      "/usr/bin/curl", {"-s", "--cacert", certFiles(data()).certificate,
                        "https://127.0.0.1:" + std::to_string(https) + "/v1/hello"},
      30s);
  ASSERT_TRUE(curl);
  EXPECT_EQ(curl->status, 0);
  EXPECT_NE(curl->out.find(R"("app":"quillery-helper")"), std::string::npos) << curl->out;

  // A new pair, trusted beside the old one: the next handshake shows it.
  testing::TempDir fresh;
  ASSERT_TRUE(makeCertificate(fresh.path()));
  const X509Ref second = readLeaf(fresh.path());
  trust({data(), fresh.path()});
  ASSERT_TRUE(placeCertificate(fresh.path(), data()));
  program->signal(SIGUSR1);
  logWith("Read the HTTPS certificate again: over HTTPS on port " + std::to_string(https) + " (Safari) with it.");
  EXPECT_TRUE(helper::HelloOverTLS(https, second.get(), 5s));
  EXPECT_FALSE(helper::HelloOverTLS(https, first.get(), 5s));

  // A pair that does not load leaves the last certificate in use.
  const std::string none = "Asked to read the HTTPS certificate again: there is none to use";
  testing::TempDir other;
  ASSERT_TRUE(makeCertificate(other.path()));
  fs::copy_file(certFiles(other.path()).key, certFiles(data()).key, fs::copy_options::overwrite_existing);
  program->signal(SIGUSR1);
  logWith(none);
  EXPECT_TRUE(helper::HelloOverTLS(https, second.get(), 5s));

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
  const std::string log = slurp(logPath());
  EXPECT_TRUE(log.ends_with(" Stopped.\n"));
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(program->err(), "");
}

TEST_F(ServeHttps, BrokenCertificatesGiveNoHttps) {
  ASSERT_TRUE(makeCertificate(data()));
  trust({data()});
  const std::string certificate = slurp(certFiles(data()).certificate);
  const std::string key = slurp(certFiles(data()).key);
  testing::TempDir other;
  ASSERT_TRUE(makeCertificate(other.path()));
  struct Case {
    std::string name, certificate, key;
  };
  const Case cases[] = {
      {"truncated", certificate.substr(0, certificate.size() / 2), key},
      {"wrong key", certificate, slurp(certFiles(other.path()).key)},
      {"not PEM", "this is not a certificate\n", key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(certFiles(data()).certificate, std::ios::trunc) << c.certificate;
    std::ofstream(certFiles(data()).key, std::ios::trunc) << c.key;
    fs::remove(logPath());
    auto program = serve();
    const std::string started = logWith("Listening on port");
    EXPECT_EQ(httpsPortIn(started), 0) << started;
    program->signal(SIGUSR1);
    logWith("there is none to use");
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(), 0);
    EXPECT_EQ(program->err(), "");
  }
}

}  // namespace
}  // namespace quillery::app
