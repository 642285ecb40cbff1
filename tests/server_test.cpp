// ServeHTTP over real loopback sockets: one table of requests and what each
// must answer, then the cached scan under concurrent reads.
#include "helper/helper.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>

#include "helper/body.h"
#include "helper/bridge.h"
#include "fonts/face.h"
#include "support/api_server.h"
#include "support/font_writer.h"
#include "support/wait.h"

namespace quillery::helper {
namespace {

using quillery::testing::fetch;
using quillery::testing::Reply;
using quillery::testing::RunningHelper;
using quillery::testing::waitFor;
namespace fs = std::filesystem;

constexpr const char* kSite = "https://site.test";

fonts::FaceRef faceAt(const fs::path& path, std::string name) {
  fonts::Face face;
  face.Path = path.string();
  face.File = quillery::testing::fileIDOf(face.Path);
  face.Kind = "ttf";
  face.Family = "Fixture";
  face.FullName = std::move(name);
  return std::make_shared<const fonts::Face>(std::move(face));
}

// Files whose per-face reads the stand-in reads answer by name.
class Fixture {
 public:
  Fixture() : dir_(fs::temp_directory_path() / ("server_test." + std::to_string(getpid()))) {
    fs::create_directories(dir_);
    for (const char* name : {"plain", "exact", "over", "norecord", "unreadable", "throws", "gone"}) {
      std::ofstream(dir_ / name) << name;
      faces_[name] = faceAt(dir_ / name, name);
    }
  }
  ~Fixture() { fs::remove_all(dir_); }

  fonts::Result result() const {
    fonts::Result result;
    result.OS = "linux";
    result.How = "folders";
    fonts::Family family;
    family.Name = "Fixture & Co";
    for (const auto& [name, face] : faces_) family.Faces.push_back(face);
    result.Families.push_back(family);
    return result;
  }
  std::string id(const std::string& name) const { return FaceID(*faces_.at(name)); }
  void remove(const std::string& name) const { fs::remove(dir_ / name); }

  static FaceReads reads() {
    FaceReads reads;
    reads.features = [](const fonts::Face& face) -> std::optional<std::vector<std::string>> {
      if (face.FullName == "throws") throw std::runtime_error("thrown");
      if (face.FullName == "unreadable") return std::nullopt;
      return std::vector<std::string>{"kern", "liga"};
    };
    reads.record = [](const fonts::Face& face) -> std::optional<std::vector<std::uint8_t>> {
      if (face.FullName == "norecord") return std::nullopt;
      if (face.FullName == "exact") return std::vector<std::uint8_t>(4194304, 'r');
      if (face.FullName == "over") return std::vector<std::uint8_t>(4194305, 'r');
      return std::vector<std::uint8_t>{'r', 'e', 'c'};
    };
    reads.file = [](const fonts::Face& face) -> std::optional<fonts::FaceFile> {
      if (face.FullName == "unreadable") return std::nullopt;
      return fonts::FileOf(face);  // the file holds the face's name
    };
    return reads;
  }

 private:
  fs::path dir_;
  std::map<std::string, fonts::FaceRef> faces_;
};

struct LogEntry {
  std::string kind;
  std::int64_t families = -1;
  std::string face;
};

class Recorder {
 public:
  LogHook hook() {
    return [this](std::string_view kind, const LogValue& value) {
      LogEntry entry;
      entry.kind = std::string(kind);
      if (const auto* count = std::get_if<std::int64_t>(&value)) entry.families = *count;
      if (const auto* face = std::get_if<fonts::FaceRef>(&value)) entry.face = (*face)->FullName;
      std::lock_guard lock(mu_);
      entries_.push_back(entry);
    };
  }
  std::vector<LogEntry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogEntry> entries_;
};

std::string asciiUpper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(ServeHTTP, AnswersEveryKindOfRequestWithItsStatusAndHeaders) {
  Fixture fixture;
  Recorder log;
  Options options;
  options.Scan = [&] { return fixture.result(); };
  options.Origins = std::vector<std::string>{kSite};
  options.Version = "0.1.3";
  options.Log = log.hook();
  options.reads = Fixture::reads();
  RunningHelper server(std::move(options));
  const int port = server.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  // Scanned before the face file goes, as a page would find it.
  ASSERT_TRUE(server.helper().read(false));
  fixture.remove("gone");

  struct Row {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::string> headers;  // Host is 127.0.0.1:port unless given
    int status;
    std::string code;                                  // the error code, when an error
    std::map<std::string, std::string> has = {};       // header values the answer must carry
    std::vector<std::string> lacks = {};               // headers it must not carry
    std::string log = "";                              // kind told to the hook, if any
  };
  const std::string allowed = std::string("Origin: ") + kSite;
  const std::map<std::string, std::string> corsAllowed = {
      {"Vary", "Origin"}, {"Access-Control-Allow-Origin", kSite}, {"Access-Control-Allow-Private-Network", "true"}};
  const std::vector<std::string> noCors = {"Vary", "Access-Control-Allow-Origin", "Access-Control-Allow-Private-Network"};
  const std::vector<std::string> varyOnly = {"Access-Control-Allow-Origin", "Access-Control-Allow-Private-Network"};
  const std::map<std::string, std::string> jsonType = {{"Content-Type", "application/json; charset=utf-8"}};
  const std::string json = "application/json; charset=utf-8";
  const Row rows[] = {
      {"hello without origin", "GET", "/v1/hello", {}, 200, "", {{"Vary", "Origin"}, {"Content-Type", json}}, varyOnly},
      {"upper-case host", "GET", "/v1/hello", {"Host: LOCALHOST:" + std::to_string(port)}, 200, ""},
      {"ipv6 host", "GET", "/v1/hello", {"Host: [::1]:" + std::to_string(port)}, 200, ""},
      {"host without port", "GET", "/v1/hello", {"Host: localhost", allowed}, 421, "wrong_host", jsonType, noCors},
      {"host with another port", "GET", "/v1/hello", {"Host: 127.0.0.1:" + std::to_string(port + 1), allowed}, 421,
       "wrong_host", {}, noCors},
      {"other host name", "GET", "/v1/hello", {"Host: example.com:" + std::to_string(port)}, 421, "wrong_host"},
      {"no host", "GET", "/v1/hello", {"Host:"}, 400, ""},
      // A target that names its host is judged by it; a Host naming another
      // beside it leaves no one host the request is for.
      {"absolute target of this server", "GET", "http://127.0.0.1:" + std::to_string(port) + "/v1/hello", {}, 200, ""},
      {"absolute target in upper case", "GET", "http://LOCALHOST:" + std::to_string(port) + "/v1/hello",
       {"Host: localhost:" + std::to_string(port)}, 200, ""},
      {"absolute target of another host", "GET", "http://example.com:" + std::to_string(port) + "/v1/hello",
       {allowed}, 421, "wrong_host", {}, noCors},
      {"absolute target of another port", "GET",
       "http://127.0.0.1:" + std::to_string(port + 1) + "/v1/fonts", {}, 421, "wrong_host"},
      {"absolute target beside another host", "GET", "http://127.0.0.1:" + std::to_string(port) + "/v1/hello",
       {"Host: localhost:" + std::to_string(port)}, 421, "wrong_host"},
      {"absolute target without a host", "GET", "http:///v1/hello", {}, 421, "wrong_host"},
      {"connect to this server", "CONNECT", "127.0.0.1:" + std::to_string(port), {"Host:", allowed}, 405,
       "method_not_allowed", corsAllowed},
      {"connect with a host", "CONNECT", "localhost:" + std::to_string(port), {"Host: localhost:" + std::to_string(port)},
       405, "method_not_allowed", {{"Vary", "Origin"}}, varyOnly},
      {"connect to another host", "CONNECT", "example.com:443", {"Host: example.com:443"}, 421, "wrong_host", {},
       noCors},
      {"preflight of an allowed origin, any path", "OPTIONS", "/nowhere", {allowed}, 204, "",
       {{"Vary", "Origin"}, {"Access-Control-Allow-Origin", kSite}, {"Access-Control-Allow-Private-Network", "true"},
        {"Access-Control-Allow-Methods", "GET, HEAD"}, {"Access-Control-Allow-Headers", "content-type"},
        {"Access-Control-Max-Age", "600"}},
       {"Content-Length"}},
      {"preflight without origin", "OPTIONS", "/v1/fonts", {}, 403, "origin_not_allowed", {}, noCors},
      {"preflight of a foreign origin", "OPTIONS", "/v1/fonts", {"Origin: https://evil.test"}, 403,
       "origin_not_allowed", {}, noCors},
      {"post to the bridge", "POST", "/bridge", {}, 405, "method_not_allowed", {{"Vary", "Origin"}}, varyOnly},
      {"put from an allowed origin", "PUT", "/v1/fonts", {allowed}, 405, "method_not_allowed", corsAllowed},
      {"lower-case method", "get", "/v1/hello", {}, 405, "method_not_allowed"},
      {"bridge for a foreign origin", "GET", "/bridge", {"Origin: https://evil.test", "Sec-Fetch-Site: cross-site"}, 200,
       "", {{"Content-Type", "text/html; charset=utf-8"}, {"Referrer-Policy", "no-referrer"}}, noCors},
      {"ping image without origin", "GET", "/v1/ping.gif", {"Sec-Fetch-Site: cross-site"}, 200, "",
       {{"Content-Type", "image/gif"}, {"Cross-Origin-Resource-Policy", "cross-origin"}, {"Content-Length", "42"}},
       noCors},
      {"cross-site fetch without origin", "GET", "/v1/hello", {"Sec-Fetch-Site: cross-site"}, 403,
       "origin_not_allowed", jsonType, noCors},
      {"same-site fetch without origin", "GET", "/v1/hello", {"Sec-Fetch-Site: same-site"}, 403, "origin_not_allowed"},
      {"same-origin fetch without origin", "GET", "/v1/hello", {"Sec-Fetch-Site: same-origin"}, 200, ""},
      {"origin null", "GET", "/v1/hello", {"Origin: null"}, 403, "origin_not_allowed", {}, noCors},
      {"empty origin", "GET", "/v1/hello", {"Origin:"}, 403, "origin_not_allowed"},
      {"foreign origin", "GET", "/v1/fonts", {"Origin: https://evil.test"}, 403, "origin_not_allowed", {}, noCors},
      {"allowed origin with more after it", "GET", "/v1/fonts", {"Origin: " + std::string(kSite) + ".evil.example"},
       403, "origin_not_allowed", {}, noCors},
      {"allowed origin with a path", "GET", "/v1/fonts", {"Origin: " + std::string(kSite) + "/"}, 403,
       "origin_not_allowed", {}, noCors},
      {"part of an allowed origin", "GET", "/v1/fonts", {"Origin: https://site.tes"}, 403, "origin_not_allowed", {},
       noCors},
      {"own origin on a plain connection", "GET", "/v1/hello", {"Origin: " + own}, 200, "", {{"Vary", "Origin"}},
       varyOnly},
      {"own host over https on a plain connection", "GET", "/v1/hello",
       {"Origin: https://127.0.0.1:" + std::to_string(port)}, 403, "origin_not_allowed"},
      {"allowed origin", "GET", "/v1/hello", {allowed}, 200, "", corsAllowed},
      {"catalogue", "GET", "/v1/fonts", {allowed}, 200, "", corsAllowed, {}, "list"},
      {"catalogue with a trailing slash", "GET", "/v1/fonts/", {allowed}, 404, "not_found", corsAllowed},
      {"no such route", "GET", "/v2/fonts", {allowed}, 404, "not_found", jsonType},
      {"escaped path", "GET", "/v1/%68ello", {}, 200, ""},
      {"broken escape", "GET", "/v1/%zzllo", {}, 400, ""},
      {"features", "GET", "/v1/features/" + fixture.id("plain"), {allowed}, 200, "", corsAllowed},
      {"features unreadable", "GET", "/v1/features/" + fixture.id("unreadable"), {}, 422, "unreadable"},
      {"features that throw", "GET", "/v1/features/" + fixture.id("throws"), {allowed}, 500, "failed", corsAllowed},
      {"identifier in upper case", "GET", "/v1/record/" + asciiUpper(fixture.id("plain")), {}, 404, "not_found"},
      {"short identifier", "GET", "/v1/record/" + fixture.id("plain").substr(1), {}, 404, "not_found"},
      {"identifier with a further slash", "GET", "/v1/record/" + fixture.id("plain") + "/x", {}, 404, "not_found"},
      {"identifier not in the scan", "GET", "/v1/record/0123456789abcdef", {}, 404, "not_found"},
      {"face file deleted", "GET", "/v1/file/" + fixture.id("gone"), {}, 404, "not_found"},
      {"record", "GET", "/v1/record/" + fixture.id("plain"), {allowed}, 200, "",
       {{"Content-Type", "application/octet-stream"}, {"Content-Length", "3"}}, {}, "record"},
      {"record of exactly 4 MiB", "GET", "/v1/record/" + fixture.id("exact"), {}, 200, "", {{"Content-Length", "4194304"}},
       {}, "record"},
      {"record of 4 MiB and a byte", "GET", "/v1/record/" + fixture.id("over"), {}, 422, "too_large", {}, {}, ""},
      {"no record", "GET", "/v1/record/" + fixture.id("norecord"), {}, 422, "no_record"},
      {"file", "GET", "/v1/file/" + fixture.id("plain"), {}, 200, "", {{"Content-Type", "application/octet-stream"}},
       {}, "file"},
      {"file unreadable", "GET", "/v1/file/" + fixture.id("unreadable"), {}, 422, "unreadable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t logged = log.entries().size();
    const std::optional<Reply> reply = fetch(port, row.method, row.target, row.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(static_cast<int>(reply->result_int()), row.status);
    if (row.status == 400) continue;  // answered by the HTTP server itself, before any route
    EXPECT_EQ((*reply)["Cache-Control"], "no-store");
    EXPECT_EQ((*reply)["X-Content-Type-Options"], "nosniff");
    if (row.status != 204) {
      EXPECT_EQ((*reply)["Content-Length"], std::to_string(reply->body().size()));
    }
    if (!row.code.empty()) {
      EXPECT_EQ(reply->body(), "{\"error\":\"" + row.code + "\"}");
      EXPECT_EQ((*reply)["Content-Type"], json);
    }
    for (const auto& [name, value] : row.has) EXPECT_EQ((*reply)[name], value) << name;
    for (const std::string& name : row.lacks) EXPECT_EQ(reply->count(name), 0u) << name;
    const std::vector<LogEntry> entries = log.entries();
    ASSERT_EQ(entries.size(), logged + (row.log.empty() ? 0 : 1));
    if (!row.log.empty()) {
      EXPECT_EQ(entries.back().kind, row.log);
    }
  }
}

TEST(ServeHTTP, BodiesOfTheJSONRoutesAndTheUnguardedResources) {
  Fixture fixture;
  Recorder log;
  Options options;
  options.Scan = [&] { return fixture.result(); };
  options.Version = "0.1.3";
  options.Kind = "app";
  options.Background = true;
  options.Log = log.hook();
  options.reads = Fixture::reads();
  RunningHelper server(std::move(options));
  const int port = server.port();

  // Before the first scan: "os" is null; members in sorted order.
  EXPECT_EQ(fetch(port, "GET", "/v1/hello")->body(),
            R"({"app":"quillery-helper","background":true,"kind":"app","os":null,"version":"0.1.3"})");

  const std::optional<Reply> fonts = fetch(port, "GET", "/v1/fonts?x=1&fresh");
  ASSERT_TRUE(fonts);
  const fonts::Result result = fixture.result();
  std::string expected = R"({"app":"quillery-helper","version":"0.1.3",)";
  expected += writeBody(ListOf(result).body, JsonWriter::Style::kCompact).substr(1);
  EXPECT_EQ(fonts->body(), expected);
  EXPECT_NE(fonts->body().find("Fixture \\u0026 Co"), std::string::npos);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].families, 1);

  EXPECT_EQ(fetch(port, "GET", "/v1/hello")->body(),
            R"({"app":"quillery-helper","background":true,"kind":"app","os":"linux","version":"0.1.3"})");

  // HEAD runs the route, tells the hook and sends the GET's length alone.
  const std::optional<Reply> head = fetch(port, "HEAD", "/v1/fonts");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 200u);
  EXPECT_EQ((*head)["Content-Length"], std::to_string(expected.size()));
  EXPECT_TRUE(head->body().empty());
  ASSERT_EQ(log.entries().size(), 2u);
  EXPECT_EQ(log.entries()[1].kind, "list");

  EXPECT_EQ(fetch(port, "GET", "/v1/features/" + fixture.id("plain"))->body(), R"({"features":["kern","liga"]})");
  EXPECT_EQ(fetch(port, "GET", "/v1/file/" + fixture.id("plain"))->body(), "plain");
  EXPECT_EQ(log.entries().back().face, "plain");

  const std::optional<Reply> pixel = fetch(port, "GET", "/v1/ping.gif");
  ASSERT_TRUE(pixel);
  EXPECT_EQ(pixel->body().substr(0, 6), "GIF89a");
  EXPECT_EQ(pixel->body().size(), 42u);
  EXPECT_EQ(pixel->body().back(), ';');  // the GIF trailer

  // A new nonce for every page, the same in the policy and the page.
  std::vector<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    const std::optional<Reply> page = fetch(port, "GET", "/bridge");
    ASSERT_TRUE(page);
    const std::string policy((*page)["Content-Security-Policy"]);
    const std::size_t start = policy.find("'nonce-") + 7;
    const std::string nonce = policy.substr(start, policy.find('\'', start) - start);
    ASSERT_EQ(nonce.size(), 24u);
    EXPECT_EQ(policy, "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" + nonce +
                          "'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    EXPECT_EQ(page->body(), bridgePage({"https://quillery.app", "https://www.quillery.app"}, "0.1.3", nonce));
    nonces.push_back(nonce);
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

// While it lives, every draw from OpenSSL's random source fails. (Setting a
// method, deprecated since OpenSSL 3, is the one way to make it fail.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class RandomSourceFails {
 public:
  RandomSourceFails() { RAND_set_rand_method(&kFailing); }
  ~RandomSourceFails() { RAND_set_rand_method(nullptr); }  // back to OpenSSL's own
  RandomSourceFails(const RandomSourceFails&) = delete;
  RandomSourceFails& operator=(const RandomSourceFails&) = delete;

 private:
  static int fail(unsigned char*, int) { return 0; }
  static constexpr RAND_METHOD kFailing = {nullptr, &fail, nullptr, nullptr, &fail, nullptr};
};
#pragma GCC diagnostic pop

TEST(ServeHTTP, ABridgePageWithoutItsNonceIsAnswered500AndTheConnectionServesOn) {
  Options options;
  options.Scan = [] { return fonts::Result{}; };
  options.Version = "0.1.3";
  RunningHelper server(std::move(options));
  const int port = server.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  quillery::testing::Client client(port);
  {
    const RandomSourceFails failing;
    ASSERT_TRUE(client.send(quillery::testing::requestText("GET", "/bridge", {host})));
    const std::optional<Reply> failed = client.read();
    ASSERT_TRUE(failed) << "the connection ended without an answer";
    EXPECT_EQ(failed->result_int(), 500u);
    EXPECT_EQ(failed->body(), R"({"error":"failed"})");
    EXPECT_EQ((*failed)["Cache-Control"], "no-store");
    EXPECT_EQ(failed->count("Content-Security-Policy"), 0u);
  }
  ASSERT_TRUE(client.send(quillery::testing::requestText("GET", "/bridge", {host})));
  const std::optional<Reply> page = client.read();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->result_int(), 200u);
  // The busy mark goes once the answer is written, which the client may see first.
  EXPECT_TRUE(waitFor([&] { return server.helper().busy() == 0; }, "the connection idle after its answers"));
}

TEST(ServeHTTP, HeadAnswersOfEveryRouteCarryNoBody) {
  Fixture fixture;
  Options options;
  options.Scan = [&] { return fixture.result(); };
  options.Version = "0.1.3";
  options.reads = Fixture::reads();
  RunningHelper server(std::move(options));
  const int port = server.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(server.helper().read(false));
  const std::string hello = quillery::testing::requestText("GET", "/v1/hello", {host});
  const std::string routes[] = {"/v1/hello",
                                "/v1/fonts",
                                "/v1/fonts?fresh",
                                "/bridge",
                                "/v1/ping.gif",
                                "/v1/features/" + fixture.id("plain"),
                                "/v1/record/" + fixture.id("plain"),
                                "/v1/file/" + fixture.id("plain"),
                                "/v1/file/" + fixture.id("unreadable"),
                                "/nowhere"};
  for (const std::string& target : routes) {
    SCOPED_TRACE(target);
    // The HEAD and a GET in one write: a body after the HEAD's head would be
    // read as the start of the GET's answer.
    quillery::testing::Client client(port);
    ASSERT_TRUE(client.send(quillery::testing::requestText("HEAD", target, {host}) + hello));
    const std::optional<Reply> head = client.read(true);
    ASSERT_TRUE(head);
    EXPECT_NE((*head)["Content-Length"], "0");
    const std::optional<Reply> next = client.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->result_int(), 200u);
    EXPECT_TRUE(next->body().starts_with("{\"app\":\"quillery-helper\"")) << next->body();
  }
}

TEST(ServeHTTP, ServesTheCatalogueReadsOfARealFontFile) {
  quillery::testing::TempDir dir;
  std::vector<quillery::testing::TableBytes> tables = quillery::testing::recordFace("Real");
  tables.push_back({"GSUB", quillery::testing::featureTable(10, 2, {"liga", "kern"})});
  const quillery::testing::ByteVector bytes = quillery::testing::sfnt(tables);
  const std::string path = dir.write("Real.ttf", bytes);
  fonts::FontRead read = fonts::ReadFont(path);
  ASSERT_EQ(read.faces.size(), 1u);
  const auto face = std::make_shared<const fonts::Face>(read.faces[0]);
  Options options;
  options.Scan = [face] { return quillery::testing::oneFamily("Real", {face}); };
  RunningHelper server(std::move(options));
  const std::string id = FaceID(*face);

  EXPECT_EQ(fetch(server.port(), "GET", "/v1/features/" + id)->body(), R"({"features":["kern","liga"]})");
  const std::optional<Reply> record = fetch(server.port(), "GET", "/v1/record/" + id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->result_int(), 200u);
  EXPECT_EQ(record->body().substr(0, 4), std::string("\0\1\0\0", 4));
  const std::optional<Reply> file = fetch(server.port(), "GET", "/v1/file/" + id);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body(), std::string(bytes.begin(), bytes.end()));

  // The font replaced by a link to some other readable file: the face's file
  // has gone, and nothing of the other file is handed out.
  const std::string other = dir.write("other.txt", quillery::testing::ByteVector(bytes.size(), 's'));
  fs::remove(path);
  fs::create_symlink(other, path);
  for (const char* kind : {"features", "record", "file"}) {
    SCOPED_TRACE(kind);
    const std::optional<Reply> gone = fetch(server.port(), "GET", std::string("/v1/") + kind + "/" + id);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->result_int(), 404u);
    EXPECT_EQ(gone->body(), R"({"error":"not_found"})");
  }
}

// A suitcase's faces lie at offsets inside its file: each face's file answer
// is its own resource, a stand-alone font, and nothing of the file around it.
TEST(ServeHTTP, AFileAnswerOfASuitcaseMemberIsThatMembersBytesAlone) {
  namespace fw = quillery::testing;
  fw::TempDir dir;
  const std::vector<std::vector<fw::TableBytes>> members = {fw::recordFace("First"), fw::recordFace("Second")};
  const std::string path = dir.write("Pair.dfont", fw::suitcase(members));
  fonts::FontRead read = fonts::ReadFont(path);
  ASSERT_EQ(read.faces.size(), 2u);
  std::vector<fonts::FaceRef> faces;
  for (const fonts::Face& face : read.faces) faces.push_back(std::make_shared<const fonts::Face>(face));
  Options options;
  options.Scan = [faces] { return quillery::testing::oneFamily("Pair", faces); };
  RunningHelper server(std::move(options));
  for (std::size_t i = 0; i < faces.size(); ++i) {
    SCOPED_TRACE(faces[i]->FullName);
    ASSERT_GT(faces[i]->Base, 0);
    const std::optional<Reply> file = fetch(server.port(), "GET", "/v1/file/" + FaceID(*faces[i]));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->result_int(), 200u);
    const fw::ByteVector member = fw::sfnt(members[i]);
    // Compared whole without printing both fonts when they differ.
    EXPECT_EQ(file->body().substr(0, 4), std::string("\0\1\0\0", 4)) << "not the member's sfnt header";
    EXPECT_TRUE(file->body() == std::string(member.begin(), member.end())) << "not the member's bytes";
  }
}

// A Scan stand-in that holds every scan until it is let go (or, in a test
// that has failed, until the wait's limit), and can fail.
class GatedScan {
 public:
  fonts::Result operator()() {
    scans_.fetch_add(1);
    std::unique_lock lock(mu_);
    opened_.wait_for(lock, quillery::testing::kWaitLimit, [&] { return !held_; });
    if (throwing_) throw std::runtime_error("scan failed");
    fonts::Result result;
    result.OS = "linux";
    result.How = "folders";
    result.Skipped.resize(scans_.load());  // tells one scan's body from another's
    return result;
  }
  void hold(bool throwing = false) {
    std::lock_guard lock(mu_);
    held_ = true;
    throwing_ = throwing;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    opened_.notify_all();
  }
  void succeed() {
    std::lock_guard lock(mu_);
    throwing_ = false;
  }
  int scans() const { return scans_.load(); }

 private:
  std::atomic<int> scans_{0};
  std::mutex mu_;
  std::condition_variable opened_;
  bool held_ = false;
  bool throwing_ = false;
};

struct CacheServer {
  explicit CacheServer(GatedScan& scan) : scan_(scan), server(optionsFor(scan)) {}
  Options optionsFor(GatedScan& scan) {
    Options options;
    options.Scan = [&scan] { return scan(); };
    options.Version = "0.1.3";
    options.now = [this] { return SteadyClock::time_point(SteadyClock::duration(clock.load())); };
    return options;
  }
  void advance(std::chrono::milliseconds by) { clock += std::chrono::duration_cast<SteadyClock::duration>(by).count(); }
  // Until `count` reads wait for the running scan (the result does not depend
  // on how long that takes), and none starts a scan of its own. Otherwise the
  // scans are let go, so that the reads and the test end at once.
  ::testing::AssertionResult waitForWaiters(std::size_t count) {
    const int scans = scan_.scans();
    const ::testing::AssertionResult came =
        waitFor([&] { return server.helper().waiting() >= count || scan_.scans() != scans; },
                std::to_string(count) + " reads waiting for the running scan");
    if (came && scan_.scans() == scans) return came;
    const std::size_t waiting = server.helper().waiting();
    const int started = scan_.scans() - scans;
    scan_.release();
    ::testing::AssertionResult failed = ::testing::AssertionFailure();
    if (!came) failed << came.message() << "; ";
    return failed << "the scan running now has " << waiting << " of the " << count << " reads waiting for it, and "
                  << started << " more scans started";
  }
  std::future<std::optional<Reply>> fonts(const std::string& target = "/v1/fonts") {
    const int port = server.port();
    return std::async(std::launch::async, [port, target] { return fetch(port, "GET", target); });
  }

  GatedScan& scan_;
  std::atomic<SteadyClock::rep> clock{1};
  RunningHelper server;
};

std::int64_t skippedOf(const std::optional<Reply>& reply) {
  if (!reply || reply->result_int() != 200) return -1;
  return nlohmann::json::parse(reply->body())["skipped"].get<std::int64_t>();
}

TEST(Catalogue, ReadsDuringAScanJoinItAndACachedScanIsReusedUntilItsAge) {
  GatedScan scan;
  CacheServer cache(scan);
  scan.hold();
  std::vector<std::future<std::optional<Reply>>> replies;
  replies.push_back(cache.fonts());
  ASSERT_TRUE(waitFor([&] { return scan.scans() > 0; }, "the first read's scan"));
  for (int i = 0; i < 4; ++i) replies.push_back(cache.fonts());
  replies.push_back(cache.fonts("/v1/fonts?fresh"));  // joins the running scan too
  auto direct = std::async(std::launch::async, [&] { return cache.server.helper().read(true); });
  ASSERT_TRUE(cache.waitForWaiters(6));

  // Hello never waits for a scan.
  const std::optional<Reply> hello = fetch(cache.server.port(), "GET", "/v1/hello");
  ASSERT_TRUE(hello);
  EXPECT_NE(hello->body().find("\"os\":null"), std::string::npos);

  scan.release();
  for (auto& reply : replies) EXPECT_EQ(skippedOf(reply.get()), 1);
  EXPECT_EQ(direct.get(), cache.server.helper().last());
  EXPECT_EQ(scan.scans(), 1);

  // Younger than the age: no scan; at the age: a new one; fresh: another.
  cache.advance(std::chrono::milliseconds(14'999));
  EXPECT_EQ(skippedOf(cache.fonts().get()), 1);
  cache.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(skippedOf(cache.fonts().get()), 2);
  EXPECT_EQ(skippedOf(cache.fonts("/v1/fonts?a&fresh=").get()), 3);
  EXPECT_EQ(skippedOf(cache.fonts("/v1/fonts?freshness").get()), 3);
  EXPECT_EQ(scan.scans(), 3);
}

// A scan that could not open everything (out of descriptors) is no
// catalogue of what is installed: before a whole scan the pages get 500
// "failed"; after one they go on getting that one, whose identifiers stay.
TEST(Catalogue, AScanThatLeftSomethingUnreadReplacesNothing) {
  Fixture fixture;
  std::atomic<std::int64_t> unread{1};
  std::atomic<int> scans{0};
  Options options;
  options.Scan = [&] {
    ++scans;
    fonts::Result result = fixture.result();
    result.Unread = unread.load();
    return result;
  };
  options.Version = "0.1.3";
  options.reads = Fixture::reads();
  RunningHelper server(std::move(options));
  const int port = server.port();
  const std::string face = "/v1/file/" + fixture.id("plain");

  for (const std::string& target : {std::string("/v1/fonts"), face}) {
    SCOPED_TRACE(target);
    const std::optional<Reply> reply = fetch(port, "GET", target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 500u);
    EXPECT_EQ(reply->body(), R"({"error":"failed"})");
  }
  EXPECT_FALSE(server.helper().last());
  EXPECT_NE(fetch(port, "GET", "/v1/hello")->body().find("\"os\":null"), std::string::npos);

  unread = 0;
  const std::optional<Reply> whole = fetch(port, "GET", "/v1/fonts?fresh");
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->result_int(), 200u);
  const StatePtr good = server.helper().last();

  unread = 3;
  const std::optional<Reply> partial = fetch(port, "GET", "/v1/fonts?fresh");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->result_int(), 200u);
  EXPECT_EQ(partial->body(), whole->body());
  EXPECT_EQ(server.helper().last(), good);
  EXPECT_EQ(fetch(port, "GET", face)->result_int(), 200u);
  EXPECT_EQ(scans.load(), 4);  // the two above, the whole one and the partial one
}

TEST(Catalogue, AScanThatThrowsReleasesItsWaitersAndTheNextReadScansAgain) {
  GatedScan scan;
  CacheServer cache(scan);

  // No earlier scan: the thrower's request and its waiter both fail.
  scan.hold(/*throwing=*/true);
  auto first = cache.fonts();
  ASSERT_TRUE(waitFor([&] { return scan.scans() > 0; }, "the first read's scan"));
  auto waiter = cache.fonts();
  auto faceWaiter = cache.fonts("/v1/record/0123456789abcdef");
  ASSERT_TRUE(cache.waitForWaiters(2));
  scan.release();
  for (auto* reply : {&first, &waiter, &faceWaiter}) {
    const std::optional<Reply> answer = reply->get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 500u);
    EXPECT_EQ(answer->body(), R"({"error":"failed"})");
  }
  EXPECT_FALSE(cache.server.helper().last());
  EXPECT_EQ(cache.server.helper().waiting(), 0u);

  scan.succeed();
  EXPECT_EQ(skippedOf(cache.fonts().get()), 2);

  // With an earlier scan: the waiter gets it, the thrower fails.
  scan.hold(/*throwing=*/true);
  auto fresh = cache.fonts("/v1/fonts?fresh");
  ASSERT_TRUE(waitFor([&] { return scan.scans() >= 3; }, "the fresh read's scan"));
  auto joined = cache.fonts("/v1/fonts?fresh");
  ASSERT_TRUE(cache.waitForWaiters(1));
  scan.release();
  EXPECT_EQ(fresh.get()->result_int(), 500u);
  EXPECT_EQ(skippedOf(joined.get()), 2);
  scan.succeed();
  EXPECT_EQ(skippedOf(cache.fonts("/v1/fonts?fresh").get()), 4);
}


// The scan's own copy of every face of the fixture, so that each scan has
// records of its own, as the program's scans of changed files do; `freed` is
// called as each goes.
fonts::Result ownRecords(fonts::Result result, const std::function<void()>& freed = {}) {
  for (fonts::Family& family : result.Families) {
    for (fonts::FaceRef& face : family.Faces) {
      face = fonts::FaceRef(new fonts::Face(*face), [freed](const fonts::Face* gone) {
        delete gone;
        if (freed) freed();
      });
    }
  }
  return result;
}

// ServeHTTP's answer to a GET of `path`, the scan already cached.
Answer answerTo(Helper& helper, const std::string& path) {
  Request request;
  request.method = "GET";
  request.path = path;
  request.host = "127.0.0.1:8787";
  request.localPort = 8787;
  boost::asio::io_context io;
  std::future<Answer> answer = boost::asio::co_spawn(io, helper.ServeHTTP(request), boost::asio::use_future);
  io.run();
  return answer.get();
}

std::string bodyOf(const Answer& answer) { return {answer.message.body().data(), answer.message.body().size()}; }

// A client that reads its catalogue slowly holds the bytes it is sent and
// nothing of the scan they came from: that scan's records and identifiers go
// with the next scan, and every answer of one catalogue shares its bytes
// (those of the next scan too while the catalogue is unchanged).
TEST(Catalogue, AnAnswerHoldsItsBytesAloneNeverItsScan) {
  Fixture fixture;
  std::string how = "folders";  // the scans run on this thread (read below)
  Options options;
  options.Scan = [&] {
    fonts::Result result = ownRecords(fixture.result());
    result.How = how;
    return result;
  };
  options.now = [] { return SteadyClock::time_point{}; };  // never aged: the answers read the cached scan
  const std::unique_ptr<Helper> helper = New(std::move(options));

  ASSERT_TRUE(helper->read(true));
  std::weak_ptr<const State> firstScan = helper->last();
  std::weak_ptr<const fonts::Face> firstRecord = helper->last()->byID->begin()->second;
  Answer first = answerTo(*helper, "/v1/fonts");
  Answer again = answerTo(*helper, "/v1/fonts");
  ASSERT_EQ(first.message.result_int(), 200u);
  EXPECT_EQ(first.owner, again.owner);
  EXPECT_EQ(first.message.body().data(), again.message.body().data());
  const std::string firstBody = bodyOf(first);
  EXPECT_NE(firstBody.find("\"read_from\":\"folders\""), std::string::npos);

  how = "fontconfig";
  ASSERT_TRUE(helper->read(true));
  EXPECT_TRUE(firstScan.expired()) << "the answers keep the scan they were read from";
  EXPECT_TRUE(firstRecord.expired()) << "the answers keep the face records of their scan";
  EXPECT_EQ(bodyOf(first), firstBody);
  const Answer second = answerTo(*helper, "/v1/fonts");
  EXPECT_NE(second.owner, first.owner);
  EXPECT_NE(bodyOf(second).find("\"read_from\":\"fontconfig\""), std::string::npos);

  // Unchanged: the next scan's answers share the bytes of this one's.
  std::weak_ptr<const State> secondScan = helper->last();
  ASSERT_TRUE(helper->read(true));
  EXPECT_TRUE(secondScan.expired());
  const Answer third = answerTo(*helper, "/v1/fonts");
  EXPECT_EQ(third.owner, second.owner);
  EXPECT_EQ(third.message.body().data(), second.message.body().data());

  // The bytes go with the last answer that sends them.
  const std::weak_ptr<const void> firstBytes = first.owner;
  first = Answer();
  EXPECT_FALSE(firstBytes.expired()) << "an answer still being sent lost its bytes";
  again = Answer();
  EXPECT_TRUE(firstBytes.expired()) << "the bytes of a replaced catalogue outlive every answer";
}

// A rescan whose result lists the very face records of the last one (the
// scan took every file from its memory) serves the last answer and map
// again; records read again, even alike, make a map of their own, so that
// the per-face reads find the files those records name, and any other
// change makes a body of its own.
TEST(Catalogue, ARescanListingTheSameRecordsServesTheLastAnswer) {
  Fixture fixture;
  fonts::Result next = fixture.result();
  Options options;
  options.Scan = [&] { return next; };
  options.now = [] { return SteadyClock::time_point{}; };
  const std::unique_ptr<Helper> helper = New(std::move(options));

  const StatePtr first = helper->read(true);
  ASSERT_TRUE(first);
  const StatePtr same = helper->read(true);
  EXPECT_NE(same, first);
  EXPECT_EQ(same->fontsAnswer, first->fontsAnswer);
  EXPECT_EQ(same->byID, first->byID);
  EXPECT_EQ(same->faces, first->faces);

  next = ownRecords(fixture.result());  // alike, each read again
  const StatePtr alike = helper->read(true);
  EXPECT_EQ(alike->fontsAnswer, first->fontsAnswer) << "an unchanged catalogue keeps the bytes already out";
  EXPECT_NE(alike->byID, first->byID);
  for (const fonts::FaceRef& face : next.Families[0].Faces) EXPECT_EQ(alike->byID->at(FaceID(*face)), face);

  const struct {
    const char* name;
    std::function<void(fonts::Result&)> change;
  } cases[] = {
      {"os", [](fonts::Result& r) { r.OS = "macos"; }},
      {"how", [](fonts::Result& r) { r.How = "fontconfig"; }},
      {"skipped", [](fonts::Result& r) { r.Skipped.push_back({"/x.woff", "woff"}); }},
      {"hidden", [](fonts::Result& r) { r.Hidden.Fonts = 1; }},
      {"family name", [](fonts::Result& r) { r.Families[0].Name = "Other"; }},
      {"origin", [](fonts::Result& r) { r.Families[0].Origin = "own"; }},
      {"sources", [](fonts::Result& r) { r.Families[0].Sources = {"Linux packages"}; }},
      {"a face less", [](fonts::Result& r) { r.Families[0].Faces.pop_back(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StatePtr before = helper->read(true);
    next = fixture.result();
    c.change(next);
    const StatePtr changed = helper->read(true);
    EXPECT_TRUE(changed->fontsAnswer->view() != before->fontsAnswer->view()) << "the last body was served again";
    next = fixture.result();
  }
}

// Freeing a scan of tens of thousands of faces takes milliseconds, and every
// request takes the cache's lock (hello too): the scan a new one replaces is
// freed after that lock is let go. A face record of the replaced scan asks
// the cache for its last scan from another thread as it goes, which answers
// at once unless the lock is held meanwhile.
TEST(Catalogue, TheReplacedScanIsFreedOutsideTheLock) {
  Fixture fixture;
  std::unique_ptr<Helper> helper;
  std::atomic<bool> probing{true};
  std::atomic<int> probes{0};
  std::atomic<int> heldUnderTheLock{0};
  std::vector<std::thread> askers;  // joined at the end: one held by the lock is let go once it is released
  const auto freed = [&] {
    if (!probing.load() || probes.fetch_add(1) > 0) return;  // once: a held lock costs the wait below
    auto answered = std::make_shared<std::promise<void>>();
    std::future<void> done = answered->get_future();
    askers.emplace_back([&helper, answered] {
      (void)helper->last();
      answered->set_value();
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) ++heldUnderTheLock;
  };
  Options options;
  options.Scan = [&] { return ownRecords(fixture.result(), freed); };
  helper = New(std::move(options));

  ASSERT_TRUE(helper->read(true));
  ASSERT_TRUE(helper->read(true));  // replaces the first scan, whose records go
  EXPECT_GT(probes.load(), 0) << "the first scan's records were not freed by the second scan";
  EXPECT_EQ(heldUnderTheLock.load(), 0) << "the replaced scan was freed while the cache's lock was held";
  probing = false;
  for (std::thread& asker : askers) asker.join();
  helper.reset();  // its scan's records go while what they tell still stands
}

}  // namespace
}  // namespace quillery::helper
