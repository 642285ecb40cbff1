// The HTTP client against a scripted server on loopback: bodies and their
// cap, heads, redirects, the one deadline, and TLS trust.
#include "base/http_get.h"

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/certificates.h"
#include "support/http_server.h"

namespace quillery {
namespace {

using testing::Answer;
using testing::HttpServer;
using testing::httpAnswer;
using testing::makeCertificate;
using testing::SystemRoots;
using namespace std::chrono_literals;

HttpGetOptions basic(std::size_t cap = 1024, int redirects = 0) {
  HttpGetOptions options;
  options.limit = 10s;
  options.bodyCap = cap;
  options.redirects = redirects;
  return options;
}

Answer raw(std::string bytes) { return Answer{std::move(bytes), 0ms, "", false}; }

std::string shown(const std::optional<HttpGot>& got) {
  if (!got) return "none";
  return std::to_string(got->status) + (got->cut ? " cut " : " ") + got->body;
}

TEST(HttpGet, ReadsEveryBodyFramingAndStopsAtTheCap) {
  struct Case {
    const char* name;
    Answer answer;
    std::size_t cap;
    const char* expected;
  };
  const Case cases[] = {
      {"content length", httpAnswer(200, "hello"), 1024, "200 hello"},
      {"chunked", raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\n\r\n"), 1024,
       "200 hello"},
      {"up to the close", raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello"), 1024, "200 hello"},
      {"HTTP/1.0", raw("HTTP/1.0 404 Not Found\r\n\r\ngone"), 1024, "404 gone"},
      {"no body", raw("HTTP/1.1 204 No Content\r\n\r\n"), 1024, "204 "},
      {"interim answers first", raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
       1024, "200 ok"},
      {"exactly the cap", httpAnswer(200, "hello"), 5, "200 hello"},
      {"past the cap", httpAnswer(200, "hello world"), 5, "200 cut hello"},
      {"chunked past the cap", raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n8\r\nlo world\r\n0\r\n\r\n"),
       5, "200 cut hello"},
      {"a huge announced length past the cap", raw("HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nhello world"),
       5, "200 cut hello"},
      {"identity coding", httpAnswer(200, "hello", {"Content-Encoding: identity"}), 1024, "200 hello"},
      {"a coding not asked for", httpAnswer(200, "\x1f\x8b", {"Content-Encoding: gzip"}), 1024, "none"},
      {"shorter than announced", raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nhello"), 1024, "none"},
      {"chunks cut off", raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel"), 1024, "none"},
      {"not HTTP", raw("SSH-2.0-OpenSSH_9.2\r\n"), 1024, "none"},
      {"switching protocols", raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n"), 1024, "none"},
      {"endless interim answers", raw([] {
         std::string many;
         for (int i = 0; i < 20; ++i) many += "HTTP/1.1 100 Continue\r\n\r\n";
         return many + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
       }()),
       1024, "none"},
      {"a head just under the bound", httpAnswer(200, "ok", {"X-Big: " + std::string(60 * 1024, 'a')}), 1024,
       "200 ok"},
      {"a head over the bound", httpAnswer(200, "ok", {"X-Big: " + std::string(70 * 1024, 'a')}), 1024, "none"},
      {"a head over the bound in many fields", httpAnswer(200, "ok", std::vector<std::string>(3000, "X-Many: aaaaaaaaaaaaaaaaaaaa")),
       1024, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server({{"/", c.answer}});
    EXPECT_EQ(shown(httpGet(server.origin() + "/", basic(c.cap))), c.expected);
  }
}

TEST(HttpGet, SendsOneIdentityGetWithItsHostAndAgent) {
  HttpServer server({{"/os-fonts.json?v=1", httpAnswer(200, "{}")}});
  HttpGetOptions options = basic();
  options.userAgent = "Quillery Helper/0.1.3";
  ASSERT_EQ(shown(httpGet(server.origin() + "/os-fonts.json?v=1#part", options)), "200 {}");
  ASSERT_TRUE(httpGet(server.origin() + "/os-fonts.json?v=1", basic()));
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0],
            "GET /os-fonts.json?v=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nUser-Agent: Quillery Helper/0.1.3\r\nAccept-Encoding: identity\r\nConnection: close");
  EXPECT_EQ(requests[1].find("User-Agent"), std::string::npos) << requests[1];
}

// Proxy settings in the environment are not followed, for loopback or not.
TEST(HttpGet, NeverGoesThroughAProxy) {
  HttpServer proxy({});
  HttpServer server({{"/", httpAnswer(200, "direct")}});
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy"}) {
    ::setenv(name, proxy.origin().c_str(), 1);
  }
  EXPECT_EQ(shown(httpGet(server.origin() + "/", basic())), "200 direct");
  EXPECT_EQ(shown(httpGet("http://localhost:" + std::to_string(server.port()) + "/", basic())), "200 direct");
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy"}) ::unsetenv(name);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(HttpGet, FollowsRedirectsWithinTheLimit) {
  std::map<std::string, Answer> answers{
      {"/dir/moved", httpAnswer(200, "here")},
      {"/relative", httpAnswer(302, "", {"Location: dir/moved"})},
      {"/dots", httpAnswer(301, "", {"Location: /a/../dir/./moved"})},
      {"/see-other", httpAnswer(303, "", {"Location: /dir/moved"})},
      {"/temporary", httpAnswer(307, "", {"Location: /dir/moved"})},
      {"/permanent", httpAnswer(308, "", {"Location: /dir/moved"})},
      {"/no-location", httpAnswer(302, "moved somewhere")},
      {"/ftp", httpAnswer(302, "", {"Location: ftp://127.0.0.1/dir/moved"})},
      {"/loop", httpAnswer(302, "", {"Location: /loop"})},
  };
  // /hop/N redirects to /hop/N-1, and /hop/0 answers.
  for (int hop = 1; hop <= 11; ++hop) {
    answers["/hop/" + std::to_string(hop)] = httpAnswer(302, "", {"Location: /hop/" + std::to_string(hop - 1)});
  }
  answers["/hop/0"] = httpAnswer(200, "end");
  HttpServer server(answers);
  // The absolute form, to the same server by another name.
  HttpServer other({{"/", httpAnswer(302, "", {"Location: http://localhost:" + std::to_string(server.port()) +
                                                    "/dir/moved"})}});

  const std::pair<std::string, const char*> cases[] = {
      {"/relative", "200 here"},  {"/dots", "200 here"},     {"/see-other", "200 here"},
      {"/temporary", "200 here"}, {"/permanent", "200 here"}, {"/no-location", "302 moved somewhere"},
      {"/ftp", "none"},           {"/loop", "none"},          {"/hop/10", "200 end"},
      {"/hop/11", "none"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(shown(httpGet(server.origin() + path, basic(1024, kMaxRedirects))), expected);
  }
  EXPECT_EQ(shown(httpGet(other.origin() + "/", basic(1024, kMaxRedirects))), "200 here");
  // Asked to follow none, the redirect is the answer; asked for more than
  // the most, the most.
  EXPECT_EQ(shown(httpGet(server.origin() + "/relative", basic(1024, 0))), "302 ");
  EXPECT_EQ(shown(httpGet(server.origin() + "/hop/1", basic(1024, 1))), "200 end");
  EXPECT_EQ(shown(httpGet(server.origin() + "/hop/2", basic(1024, 1))), "none");
  EXPECT_EQ(shown(httpGet(server.origin() + "/hop/11", basic(1024, 50))), "none");
}

TEST(HttpGet, RedirectsUpToTlsButNeverDownFromIt) {
  const helper::CertificatePtr certificate = makeCertificate("site");
  const SystemRoots roots(certificate);
  HttpServer secure({{"/lists", httpAnswer(200, "secure")}, {"/down", httpAnswer(302, "", {})}}, certificate);
  HttpServer plain({{"/lists", httpAnswer(200, "plain")},
                    {"/up", httpAnswer(302, "", {"Location: " + secure.origin() + "/lists"})}});
  HttpServer downgrading({{"/down", httpAnswer(302, "", {"Location: " + plain.origin() + "/lists"})}}, certificate);

  EXPECT_EQ(shown(httpGet(plain.origin() + "/up", basic(1024, kMaxRedirects))), "200 secure");
  EXPECT_EQ(shown(httpGet(downgrading.origin() + "/down", basic(1024, kMaxRedirects))), "none");
  EXPECT_TRUE(plain.requests().size() == 1);  // only /up: /lists never asked over plain HTTP
}

// A server that sends its answer a byte at a time never gets more time
// than the one limit: each byte coming in time would not do.
TEST(HttpGet, TheOneDeadlineHoldsAgainstATricklingServer) {
  const std::string body(40, 'x');
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const Answer trickles[] = {
      {head, 100ms, body, true},                      // the body a byte every 100 ms: 4 s
      {"", 100ms, head + body, true},                 // the head too
      {"", 4s, head + body, false},                   // nothing at all for a while
  };
  for (const Answer& answer : trickles) {
    HttpServer server({{"/", answer}});
    HttpGetOptions options = basic();
    options.limit = 1s;
    EXPECT_EQ(shown(httpGet(server.origin() + "/", options)), "none");
  }
  // The limit covers every hop together.
  HttpServer server({{"/first", Answer{"", 600ms, httpAnswer(302, "", {"Location: /second"}).first, false}},
                     {"/second", Answer{"", 600ms, httpAnswer(200, "late").first, false}}});
  HttpGetOptions options = basic(1024, kMaxRedirects);
  options.limit = 1s;
  EXPECT_EQ(shown(httpGet(server.origin() + "/first", options)), "none");
  options.limit = 10s;
  EXPECT_EQ(shown(httpGet(server.origin() + "/first", options)), "200 late");
}

TEST(HttpGet, VerifiesTheSiteAgainstTheSystemRootsAndItsName) {
  const helper::CertificatePtr site = makeCertificate("site", "IP:127.0.0.1,DNS:localhost");
  const helper::CertificatePtr other = makeCertificate("site", "IP:127.0.0.1,DNS:localhost");
  const helper::CertificatePtr elsewhere = makeCertificate("elsewhere", "DNS:elsewhere.test");
  HttpServer server({{"/", httpAnswer(200, "lists")}, {"/closed", raw("HTTP/1.1 200 OK\r\n\r\nlists")}}, site);
  HttpServer misnamed({{"/", httpAnswer(200, "lists")}}, elsewhere);
  const std::string byName = "https://localhost:" + std::to_string(server.port()) + "/";
  {
    const SystemRoots roots(site);
    EXPECT_EQ(shown(httpGet(server.origin() + "/", basic())), "200 lists");
    EXPECT_EQ(shown(httpGet(byName, basic())), "200 lists");
    EXPECT_EQ(shown(httpGet(server.origin() + "/closed", basic())), "200 lists");  // ended by close_notify
  }
  {
    const SystemRoots roots(other);  // same name, another key
    EXPECT_EQ(shown(httpGet(server.origin() + "/", basic())), "none");
    EXPECT_EQ(shown(httpGet(byName, basic())), "none");
  }
  {
    const SystemRoots roots(elsewhere);  // trusted, but for another name
    EXPECT_EQ(shown(httpGet(misnamed.origin() + "/", basic())), "none");
    EXPECT_EQ(shown(httpGet("https://localhost:" + std::to_string(misnamed.port()) + "/", basic())), "none");
  }
  // Plain HTTP to a TLS port is no answer.
  EXPECT_EQ(shown(httpGet("http://127.0.0.1:" + std::to_string(server.port()) + "/", basic())), "none");
}

TEST(HttpGet, TrustsOnlyTheGivenCertificateWhenGivenOne) {
  const helper::CertificatePtr served = makeCertificate("helper");
  const helper::CertificatePtr sameName = makeCertificate("helper");
  const SystemRoots roots(served);  // the system's roots would take it
  HttpServer server({{"/", httpAnswer(200, "hello")}}, served);
  HttpGetOptions options = basic();
  options.onlyTrusted = served->cert.get();
  EXPECT_EQ(shown(httpGet(server.origin() + "/", options)), "200 hello");
  options.onlyTrusted = sameName->cert.get();
  EXPECT_EQ(shown(httpGet(server.origin() + "/", options)), "none");
}

TEST(HttpGet, NoServerOrNoUrlGivesNothing) {
  std::string origin;
  {
    HttpServer gone({});
    origin = gone.origin();
  }
  EXPECT_EQ(shown(httpGet(origin + "/", basic())), "none");
  EXPECT_EQ(shown(httpGet("ftp://127.0.0.1/", basic())), "none");
  EXPECT_EQ(shown(httpGet("not a url", basic())), "none");
}

}  // namespace
}  // namespace quillery
