// --serve as a user runs it: the real program, a temporary HOME, --port.
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "fonts/fontconfig_memory.h"
#include "fonts/fontconfig_wire.h"
#include "support/font_writer.h"
#include "support/http_server.h"
#include "support/program.h"
#include "support/wait.h"

namespace quillery::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::slurp;

constexpr const char* kOrigin = "http://test.example";

class ServeCli : public ::testing::Test {
 protected:
  ServeCli() : port_(testing::freePort()) {}

  std::string logPath() const { return home_.path() + "/.local/state/quillery-helper/quillery-helper.log"; }
  std::string pidPath() const { return home_.path() + "/.local/share/quillery-helper/helper.pid"; }
  std::unique_ptr<testing::Program> serve() const {
    return std::make_unique<testing::Program>(
        std::vector<std::string>{"--serve", "--port", std::to_string(port_), "--allow-origin", kOrigin},
        home_.path());
  }
  // The log once it holds `text`.
  std::string logWith(const std::string& text) const {
    return testing::waitForFile(logPath(), [&](const std::string& log) { return log.find(text) != std::string::npos; });
  }
  // GET with the test origin: status and body.
  std::pair<int, std::string> get(const std::string& path) const { return getFrom(port_, path); }
  static std::pair<int, std::string> getFrom(int port, const std::string& path) {
    auto ran = systemTools().run("/usr/bin/curl",
                                 {"-s", "-H", std::string("Origin: ") + kOrigin, "-w", "\n%{http_code}",
                                  "http://127.0.0.1:" + std::to_string(port) + path},
                                 30s);
    if (!ran || ran->status != 0) return {0, ""};
    const std::size_t cut = ran->out.rfind('\n');
    return {std::stoi(ran->out.substr(cut + 1)), ran->out.substr(0, cut)};
  }

  testing::TempDir home_;
  int port_;
};

// The catalogue is the home's font and the fixture face of the test's own
// fontconfig, nothing of the machine's.
TEST_F(ServeCli, ServesTheFontsAndLogsWhatThePagesRead) {
  const std::string path = home_.write(".fonts/Mine.ttf", testing::sfnt(testing::listedFace("Serve Mine")));
  const std::string mine = testing::faceIdOf(path);
  auto program = serve();
  const std::string started = logWith("Listening on port");
  const std::regex lines(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Started \(version 0\.1\.3\): 2 font families \(2 fonts\) found, read through fontconfig\.
\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Listening on port (\d+), for pages of https://quillery\.app, https://www\.quillery\.app, http://test\.example\.
)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(started, match, lines)) << started;
  EXPECT_EQ(match[1], std::to_string(port_));

  const auto [status, body] = get("/v1/fonts");
  ASSERT_EQ(status, 200);
  const nlohmann::json fonts = nlohmann::json::parse(body);
  std::map<std::string, std::string> faces;  // identifier to origin and source
  for (const auto& family : fonts["families"]) {
    for (const auto& face : family["faces"]) {
      faces[face["id"]] = face["origin"].get<std::string>() + ", " + face["source"].get<std::string>();
    }
  }
  EXPECT_EQ(faces, (std::map<std::string, std::string>{
                       {mine, "own, Installed by you"},
                       {testing::faceIdOf(testing::fixtureFontIn(home_.path())), "own, Another folder of yours"}}));
  EXPECT_EQ(get("/v1/record/" + mine).first, 200);
  const auto file = get("/v1/file/" + mine);
  EXPECT_EQ(file.first, 200);
  EXPECT_TRUE(file.second == slurp(path)) << file.second.size() << " bytes";

  const std::string log = logWith("Handed the font file");
  EXPECT_NE(log.find(" The page read the list of installed fonts (2 families).\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Handed the description of 1 font to the page: Serve Mine Regular\n"), std::string::npos) << log;
  EXPECT_LT(log.find("Handed the description"), log.find("Handed the font file of 1 font to the page: Serve Mine Regular\n"));

  EXPECT_EQ(slurp(pidPath()), std::to_string(program->pid()));
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
  EXPECT_TRUE(slurp(logPath()).ends_with(" Stopped.\n"));
  EXPECT_FALSE(fs::exists(pidPath()));
  EXPECT_EQ(program->err(), "");
}

// The serving copy keeps fontconfig's list in its cache folder once what it
// was made from has settled, and --list takes it from there without asking
// fontconfig (here it lists a face the kept list was given by hand, which no
// fontconfig folder holds) and without writing it again.
TEST_F(ServeCli, KeepsFontconfigsListForTheNextRunAndListToo) {
  const std::string fontconfig = testing::ownFontconfig(home_.path());
  const std::string mine = home_.write(".fonts/Mine.ttf", testing::sfnt(testing::listedFace("Kept Mine")));
  const std::string extra = home_.write("elsewhere/Extra.ttf", testing::sfnt(testing::listedFace("Kept Extra")));
  const std::map<std::string, std::string> env = {{"FONTCONFIG_FILE", fontconfig}};
  // Changes within a few seconds of a list are not taken as settled.
  std::this_thread::sleep_for(3100ms);
  const std::string kept = home_.path() + "/.cache/quillery-helper/fontconfig-list";
  {
    testing::Program program({"--serve", "--port", std::to_string(port_)}, home_.path(), env);
    logWith("Listening on port");
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
  }
  struct stat status {};
  ASSERT_EQ(::stat(kept.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // The list kept, with the extra face added, under the program's own key.
  const std::string bytes = slurp(kept);
  fonts::wire::Reader reader;
  reader.add(bytes);
  fonts::wire::Reader::Frame frame{};
  ASSERT_TRUE(reader.next(frame));
  const std::string key(frame.bytes);
  std::optional<fonts::KeptList> list = fonts::decodeKept(bytes, key);
  ASSERT_TRUE(list);
  EXPECT_THAT(*list->files, ::testing::Contains(mine));
  std::vector<std::string> files = *list->files;
  files.insert(std::upper_bound(files.begin(), files.end(), extra), extra);
  list->files = std::make_shared<const std::vector<std::string>>(std::move(files));
  const std::string edited = fonts::encodeKept(*list, key);
  std::ofstream(kept, std::ios::binary | std::ios::trunc) << edited;

  testing::Program listing({"--list"}, home_.path(), env);
  ASSERT_EQ(listing.wait(), 0) << listing.err();
  EXPECT_THAT(listing.out(), ::testing::HasSubstr("\"Kept Extra\""));
  EXPECT_THAT(listing.out(), ::testing::HasSubstr("\"Kept Mine\""));
  EXPECT_TRUE(slurp(kept) == edited) << "written again";
}

TEST_F(ServeCli, ASecondCopyStopsAndLeavesThePidFileToTheFirst) {
  auto first = serve();
  logWith("Listening on port");
  auto second = serve();
  EXPECT_EQ(second->wait(), 0);
  const std::string log = slurp(logPath());
  EXPECT_TRUE(log.ends_with(" Quillery Helper runs already (port " + std::to_string(port_) + "): this one stops.\n"))
      << log;
  // The first serves on and can still be found, signalled and stopped.
  EXPECT_EQ(slurp(pidPath()), std::to_string(first->pid()));
  EXPECT_EQ(get("/v1/hello").first, 200);
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
  EXPECT_FALSE(fs::exists(pidPath()));
}

// The terminal closing (SIGHUP) stops it as SIGTERM and SIGINT do.
TEST_F(ServeCli, EachStopSignalLogsStoppedAndTakesThePidFileAway) {
  // Folders made before (by hand, by an older version) with mode 0755 are
  // made private as the copy uses them.
  for (const fs::path& folder : {fs::path(pidPath()).parent_path(), fs::path(logPath()).parent_path()}) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
  }
  for (const int signal : {SIGHUP, SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    fs::remove(logPath());
    auto program = serve();
    logWith("Listening on port");
    ASSERT_EQ(slurp(pidPath()), std::to_string(program->pid()));
    program->signal(signal);
    EXPECT_EQ(program->wait(), 0);
    EXPECT_TRUE(slurp(logPath()).ends_with(" Stopped.\n")) << slurp(logPath());
    EXPECT_FALSE(fs::exists(pidPath()));
    EXPECT_EQ(fs::status(fs::path(pidPath()).parent_path()).permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(fs::path(logPath()).parent_path()).permissions(), fs::perms(0700));
  }
}

TEST_F(ServeCli, StoppedWhileWaitingForThePortSaysNothingMore) {
  testing::HttpServer other({});
  port_ = other.port();
  auto program = serve();
  const std::string line = "Ports [" + std::to_string(port_) + "] are taken by other programs: trying again every 15 seconds.\n";
  logWith(line);
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
  const std::string log = slurp(logPath());
  EXPECT_TRUE(log.ends_with(line)) << log;
  EXPECT_EQ(log.find("Stopped."), std::string::npos);
  EXPECT_FALSE(fs::exists(pidPath()));
}

TEST_F(ServeCli, LinksPlantedInPlaceOfTheLogAndThePidFileAreLeftAlone) {
  // Larger than the log's limit at start, so that an emptying would show.
  const std::string victim(1100000, 'v');
  const std::string logVictim = home_.path() + "/log-victim";
  const std::string pidVictim = home_.path() + "/pid-victim";
  std::ofstream(logVictim) << victim;
  std::ofstream(pidVictim) << "precious";
  fs::permissions(pidVictim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_directories(fs::path(logPath()).parent_path());
  fs::create_directories(fs::path(pidPath()).parent_path());
  fs::create_symlink(logVictim, logPath());
  fs::create_symlink(pidVictim, pidPath());

  auto program = serve();
  // With the file left alone the lines go to standard error.
  EXPECT_TRUE(testing::waitFor([&] { return program->err().find("Listening on port") != std::string::npos; },
                              "\"Listening on port\" on standard error", 60s));
  EXPECT_EQ(get("/v1/hello").first, 200);
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
  const std::string err = program->err();
  EXPECT_NE(err.find(" The log file is not written (" + logPath() + " is a link: left alone)"), std::string::npos)
      << err;
  EXPECT_NE(err.find(" The pid file was not written (" + pidPath() + " is a link: left alone)"), std::string::npos)
      << err;
  EXPECT_TRUE(err.ends_with(" Stopped.\n")) << err;
  EXPECT_TRUE(slurp(logVictim) == victim);
  EXPECT_EQ(slurp(pidVictim), "precious");
  EXPECT_EQ(fs::status(pidVictim).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(fs::is_symlink(logPath()));
  EXPECT_TRUE(fs::is_symlink(pidPath()));
}

// However few descriptors the program may open, it either serves (the hello,
// the list and a font file) or says in a line that the limit is too low and
// ends with status 1: it never aborts, and never listens without answering.
TEST_F(ServeCli, UnderAnyDescriptorLimitItServesOrSaysItCannot) {
  const std::regex refusal(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d The limit of (\d+) open files is too low to serve )"
                           R"(the pages: this one stops\.\n)");
  // The sanitizers' runtime opens a pipe of its own to check a vtable, and
  // without two free descriptors it fails the virtual call it checks (before
  // main, starting a thread, or whenever the program itself has just taken
  // the last ones, which it may): this build's own program is swept from a
  // limit of 12 on, and a report of an invalid vtable is the runtime's own
  // failure below a limit that leaves it room at every moment.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const bool sanitized = testing::programUnderTest() == QUILLERY_BINARY;
#else
  const bool sanitized = false;
#endif
  const int lowest = sanitized ? 12 : 4;
  constexpr int kSanitizerRoom = 24;
  std::vector<int> served, refused, beforeMain;
  int ranFirst = 0;  // the first limit the program ran under to an outcome
  // Every limit, so that the lowest one served is always among them,
  // however many descriptors the test run passes on.
  for (int limit = lowest; limit <= 48; ++limit) {
    SCOPED_TRACE("a limit of " + std::to_string(limit));
    testing::TempDir home;
    const int port = testing::freePort();
    const std::string log = home.path() + "/.local/state/quillery-helper/quillery-helper.log";
    testing::Program program("/usr/bin/prlimit",
                             {"--nofile=" + std::to_string(limit), "--", testing::programUnderTest(), "--serve",
                              "--port", std::to_string(port), "--allow-origin", kOrigin},
                             home.path());
    // Either line, or anything on standard error (an abort's message).
    ASSERT_TRUE(testing::waitFor(
        [&] {
          const std::string now = slurp(log);
          return now.find("Listening on port") != std::string::npos || now.find("too low") != std::string::npos ||
                 !program.err().empty();
        },
        "a line in the log, or standard error", 60s));
    // Below what the dynamic loader needs to map the program's shared
    // libraries (beside the descriptors a test run passes on), the program
    // never starts: that failure is the loader's, and only the smallest
    // limits may meet it.
    if (program.err().find("error while loading shared libraries") != std::string::npos) {
      EXPECT_EQ(program.wait(), 127);
      EXPECT_TRUE(served.empty() && refused.empty()) << "the loader failed above a limit the program ran under";
      beforeMain.push_back(limit);
      continue;
    }
    const auto sanitizerFailed = [&] {
      return sanitized && limit < kSanitizerRoom && program.err().find("invalid vptr") != std::string::npos;
    };
    if (sanitizerFailed()) continue;
    if (ranFirst == 0) ranFirst = limit;
    std::smatch match;
    const std::string lines = slurp(log);
    if (std::regex_match(lines, match, refusal)) {
      EXPECT_EQ(match[1], std::to_string(limit));
      EXPECT_EQ(program.wait(), 1);
      EXPECT_EQ(program.err(), "");
      refused.push_back(limit);
      continue;
    }
    ASSERT_NE(lines.find("Listening on port"), std::string::npos) << lines << program.err();
    // As a page asks: the list (whose answer the program then keeps), then a file.
    const int hello = getFrom(port, "/v1/hello").first;
    const int list = getFrom(port, "/v1/fonts").first;
    const int file = getFrom(port, "/v1/file/" + testing::faceIdOf(testing::fixtureFontIn(home.path()))).first;
    program.signal(SIGTERM);
    const int status = program.wait();
    if (sanitizerFailed()) continue;
    EXPECT_EQ(hello, 200);
    EXPECT_EQ(list, 200);
    EXPECT_EQ(file, 200);
    EXPECT_EQ(status, 0) << program.err();
    served.push_back(limit);
  }
  // The smallest limits cannot serve; every larger one does.
  ASSERT_FALSE(served.empty());
  ASSERT_FALSE(refused.empty());
  // The first limit the program ran under refused.
  EXPECT_EQ(refused.front(), ranFirst) << "a limit that ran was passed over";
  EXPECT_LT(refused.back(), served.front());
  EXPECT_EQ(served.back(), 48);
}

}  // namespace
}  // namespace quillery::app
