#include "app/site_lists.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/certificates.h"
#include "support/http_server.h"

namespace quillery::app {
namespace {

using testing::Answer;
using testing::HttpServer;
using testing::httpAnswer;
using namespace std::chrono_literals;

const std::string kLists = R"({"windows":{"system":["Arial","Segoe UI"],"optional":["Gulim"]},"macos":[1]})";

// A gzip member whose one deflate block uses the fixed Huffman codes and
// writes every run of a repeated byte as matches of 258 at distance 1, so a
// few kilobytes stand for megabytes of text.
class Gzip {
 public:
  static std::string of(const std::string& text) {
    Gzip gzip;
    gzip.bits(1, 1);  // last block
    gzip.bits(1, 2);  // fixed Huffman codes
    for (std::size_t at = 0; at < text.size();) {
      gzip.literal(static_cast<unsigned char>(text[at]));
      std::size_t run = 0;
      while (at + 1 + run < text.size() && text[at + 1 + run] == text[at]) ++run;
      for (; run >= 258; run -= 258) {
        gzip.code(0xC5, 8);  // length symbol 285: 258 bytes
        gzip.code(0, 5);     // distance symbol 0: 1 byte back
        at += 258;
      }
      ++at;
    }
    gzip.code(0, 7);  // end of block
    if (gzip.used_ > 0) gzip.deflate_ += static_cast<char>(gzip.pending_);

    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    out += gzip.deflate_;
    addLittle(out, crc32(text));
    addLittle(out, static_cast<std::uint32_t>(text.size()));
    return out;
  }

 private:
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      pending_ |= ((value >> i) & 1u) << used_;
      if (++used_ == 8) {
        deflate_ += static_cast<char>(pending_);
        pending_ = 0;
        used_ = 0;
      }
    }
  }
  // Huffman codes go most significant bit first.
  void code(std::uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i) bits((value >> i) & 1u, 1);
  }
  void literal(unsigned byte) { byte < 144 ? code(0x30 + byte, 8) : code(0x190 + byte - 144, 9); }

  static std::uint32_t crc32(const std::string& text) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const char c : text) {
      crc ^= static_cast<unsigned char>(c);
      for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
    }
    return ~crc;
  }
  static void addLittle(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }

  std::string deflate_;
  std::uint32_t pending_ = 0;
  int used_ = 0;
};

// One JSON value of more than the body limit: a family name of 5 MiB.
std::string hugeLists() {
  return R"({"windows":{"system":[")" + std::string(5 * 1024 * 1024, 'a') + R"("],"optional":[]}})";
}

struct Case {
  const char* name;
  Answer answer;
  std::optional<std::vector<std::string>> system;  // nothing: no lists expected
};

TEST(SiteLists, ReadsOnlyAWholeListFromA200) {
  const std::string gzipped = Gzip::of(kLists);
  const std::string gzippedHuge = Gzip::of(hugeLists());
  ASSERT_LT(gzippedHuge.size(), 100'000u);  // the point: a small body that decodes past the limit

  const Case cases[] = {
      {"lists", httpAnswer(200, kLists), std::vector<std::string>{"Arial", "Segoe UI"}},
      {"lists behind a redirect", httpAnswer(302, "", {"Location: /moved/os-fonts.json"}),
       std::vector<std::string>{"Arial", "Segoe UI"}},
      {"gzip is not asked for, nor read", httpAnswer(200, gzipped, {"Content-Encoding: gzip"}), std::nullopt},
      {"only the first value counts", httpAnswer(200, kLists + " trailing words"),
       std::vector<std::string>{"Arial", "Segoe UI"}},
      {"a whole value before the limit", httpAnswer(200, kLists + std::string(5 * 1024 * 1024, ' ')),
       std::vector<std::string>{"Arial", "Segoe UI"}},
      {"lists with a 404", httpAnswer(404, kLists), std::nullopt},
      {"one value past the limit", httpAnswer(200, hugeLists()), std::nullopt},
      {"gzip that would decode past the limit", httpAnswer(200, gzippedHuge, {"Content-Encoding: gzip"}),
       std::nullopt},
      {"not JSON", httpAnswer(200, "<html>maintenance</html>"), std::nullopt},
      {"cut JSON", httpAnswer(200, kLists.substr(0, 30)), std::nullopt},
      {"empty body", httpAnswer(200, ""), std::nullopt},
      {"body shorter than announced", Answer{"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + kLists, 0ms, "", false},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server({{"/os-fonts.json", c.answer}, {"/moved/os-fonts.json", httpAnswer(200, kLists)}});
    const std::optional<fonts::OSLists> lists = siteLists(server.origin());
    if (!c.system) {
      EXPECT_FALSE(lists.has_value());
      continue;
    }
    ASSERT_TRUE(lists.has_value());
    ASSERT_TRUE(lists->Windows.has_value());
    EXPECT_EQ(lists->Windows->System, *c.system);
    EXPECT_EQ(lists->Windows->Optional, std::vector<std::string>{"Gulim"});
  }
}

// A list of names is small and fetched once: it comes unencoded.
TEST(SiteLists, AsksForTheFileUnencodedWithTheProgramsName) {
  HttpServer server({{"/os-fonts.json", httpAnswer(200, kLists)}});
  ASSERT_TRUE(siteLists(server.origin()).has_value());
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /os-fonts.json HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\nAccept-Encoding: identity"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\r\nUser-Agent: Quillery Helper/0.1.3"), std::string::npos) << requests[0];
}

// Over https the site's certificate is checked against the system's roots.
TEST(SiteLists, ReadsHttpsOnlyFromACertificateTheSystemTrusts) {
  const helper::CertificatePtr site = testing::makeCertificate("site");
  const helper::CertificatePtr other = testing::makeCertificate("site");
  HttpServer server({{"/os-fonts.json", httpAnswer(200, kLists)}}, site);
  {
    const testing::SystemRoots roots(site);
    EXPECT_TRUE(siteLists(server.origin()).has_value());
  }
  const testing::SystemRoots roots(other);
  EXPECT_FALSE(siteLists(server.origin()).has_value());
}

TEST(SiteLists, GivesUpAtTheTimeLimit) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLists.size()) + "\r\n\r\n";
  const Answer slow[] = {
      {"", 5s, httpAnswer(200, kLists).first, false},          // no answer at all for a while
      {head + kLists.substr(0, 10), 5s, kLists.substr(10), false},  // the body stalls
  };
  for (const Answer& answer : slow) {
    HttpServer server({{"/os-fonts.json", answer}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(siteLists(server.origin(), 1s).has_value());
    // Well before the server would have finished.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
}

TEST(SiteLists, NoServerGivesNothing) {
  std::string origin;
  {
    HttpServer gone({});
    origin = gone.origin();
  }
  EXPECT_FALSE(siteLists(origin).has_value());
}

TEST(ListsOf, TypesOtherThanTheListsGiveNothing) {
  struct Body {
    const char* json;
    bool present;
    bool windows;
  };
  const Body bodies[] = {
      {R"({})", true, false},
      {R"(null)", true, false},
      {R"({"windows":null})", true, false},
      {R"({"windows":{}})", true, true},
      {R"({"windows":{"system":null,"optional":[]}})", true, true},
      {R"({"other":{"system":[1,{"a":[[]]}]},"windows":{"extra":[{"x":1}]}})", true, true},
      {R"([])", false, false},
      {R"("windows")", false, false},
      {R"({"windows":[]})", false, false},
      {R"({"windows":{"system":"Arial"}})", false, false},
      {R"({"windows":{"system":["Arial",2]}})", false, false},
      {R"({"windows":{"system":["Arial",null]}})", false, false},
      {R"({"windows":{"optional":[["Arial"]]}})", false, false},
  };
  for (const Body& body : bodies) {
    SCOPED_TRACE(body.json);
    const std::optional<fonts::OSLists> lists = listsOf(body.json);
    ASSERT_EQ(lists.has_value(), body.present);
    if (lists) {
      EXPECT_EQ(lists->Windows.has_value(), body.windows);
    }
  }
}

TEST(ListsOf, ARepeatedListCountsOnceTheLastTime) {
  const auto lists = listsOf(R"({"windows":{"system":["A"],"system":["B","C"]}})");
  ASSERT_TRUE(lists && lists->Windows);
  EXPECT_EQ(lists->Windows->System, (std::vector<std::string>{"B", "C"}));
}

}  // namespace
}  // namespace quillery::app
