// The serving loop in this process, with fake timers: the waits for a port
// move on only when the test says so.
#include "app/serve.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/running.h"
#include "base/process.h"
#include "helper/hello.h"
#include "support/api_server.h"
#include "support/descriptors.h"
#include "support/fake_timers.h"
#include "support/fake_fontconfig.h"
#include "support/fake_tools.h"
#include "support/font_writer.h"
#include "support/http_server.h"
#include "support/log_lines.h"
#include "support/program.h"
#include "support/wait.h"

namespace quillery::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class ServeLoop : public ::testing::Test {
 protected:
  ServeLoop() {
    app_.env.OS = "linux";
    app_.env.Home = home_.path();
    app_.data = home_.path() + "/data";
    fs::create_directory(app_.data);
    app_.origins = {"https://quillery.app", "https://www.quillery.app"};
    app_.tools = &tools_;
    app_.log = lines_.logger();
    // fontconfig lists one face of the test's own: the catalogue holds
    // nothing of the machine's, whose font folders the walk would read.
    app_.fontconfig = fontconfig_.factory();
  }
  ~ServeLoop() override {
    stop_.request_stop();
    if (loop_.joinable()) loop_.join();
  }
  void start(bool open = false) {
    loop_ = std::thread([this, open] { serveUntil(stop_.get_token(), app_, open, "https://quillery.app/app/fonts/", timers_); });
  }
  void stopAndJoin() {
    stop_.request_stop();
    loop_.join();
  }
  std::string pidText() const { return testing::slurp(pidFile(app_)); }

  testing::TempDir home_;
  const std::string mine_ = home_.write(".fonts/Mine.ttf", testing::sfnt(testing::listedFace("Loop Mine")));
  testing::FakeTools tools_;
  testing::FakeFontconfig fontconfig_{{testing::FakeFontconfig::Answer::listing({mine_})}};
  testing::FakeTimers timers_;
  testing::LogLines lines_;
  App app_;
  StopSource stop_;
  std::thread loop_;
};

TEST_F(ServeLoop, WaitsWhileOtherProgramsHoldThePortThenServes) {
  auto other = std::make_unique<testing::HttpServer>(std::map<std::string, testing::Answer>{});
  const int port = other->port();
  app_.ports = {port};
  start();
  timers_.waitForPending(1);
  const std::string taken = "Ports [" + std::to_string(port) + "] are taken by other programs: trying again every 15 seconds.";
  EXPECT_EQ(lines_.all(), Strings{taken});
  // Written before the ports were tried, private to the user.
  EXPECT_EQ(pidText(), std::to_string(::getpid()));
  EXPECT_EQ(fs::status(pidFile(app_)).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  timers_.advance(kPortRetry);
  timers_.waitForPending(1);
  EXPECT_EQ(lines_.all(), Strings{taken});  // the same message is not logged again

  other.reset();
  timers_.advance(kPortRetry);
  const Strings started = lines_.waitFor("Listening on port");
  ASSERT_EQ(started.size(), 3u);
  EXPECT_TRUE(started[1].starts_with("Started (version 0.1.3): ")) << started[1];
  EXPECT_EQ(started[1], "Started (version 0.1.3): 1 font families (1 fonts) found, read through fontconfig.");
  EXPECT_EQ(started[2], "Listening on port " + std::to_string(port) +
                            ", for pages of https://quillery.app, https://www.quillery.app.");
  const auto hello = helper::HelloAt(port, 5s);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->Kind, "app");
  EXPECT_TRUE(hello->Background);

  // No certificate: the request to read it again says so.
  ::raise(SIGUSR1);
  lines_.waitFor("Asked to read the HTTPS certificate again");
  stopAndJoin();
  EXPECT_EQ(lines_.all().back(), "Stopped.");
  EXPECT_FALSE(fs::exists(pidFile(app_)));
  for (const testing::ToolCall& call : tools_.calls()) EXPECT_FALSE(call.isDetached());  // nothing opened
}

TEST_F(ServeLoop, WhoHoldsThePortDecides) {
  struct Case {
    std::string name;
    std::string hello;  // the /v1/hello body of the program on the port
    bool ends;          // serveUntil ends by itself
    std::string line;   // with %d for the port
  };
  const Case cases[] = {
      {"this app", R"({"app":"quillery-helper","version":"0.1.3","kind":"app","background":true})", true,
       "Quillery Helper runs already (port %d): this one stops."},
      {"another helper", R"({"app":"quillery-helper","version":"0.1.2"})", false,
       "Another Quillery helper runs on port %d, probably in a Terminal window: this one starts once it stops."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HttpServer other({{"/v1/hello", testing::httpAnswer(200, c.hello)}});
    testing::FakeTools tools;
    tools.always("/usr/bin/xdg-open", ToolOutput{0, ""});
    testing::FakeTimers timers;
    testing::LogLines lines;
    App app = app_;
    app.ports = {other.port()};
    app.tools = &tools;
    app.log = lines.logger();
    // The running copy's pid file is replaced by this copy's; it names the
    // running copy again once this one stops because that copy serves.
    std::ofstream(pidFile(app)) << "4242";
    StopSource stop;
    std::thread loop([&] { serveUntil(stop.get_token(), app, true, "https://quillery.app/app/fonts/", timers); });
    std::string line = c.line;
    line.replace(line.find("%d"), 2, std::to_string(other.port()));
    if (!c.ends) {
      timers.waitForPending(1);
      stop.request_stop();  // during the wait: nothing more is logged
    }
    loop.join();
    EXPECT_EQ(lines.all(), Strings{line});
    if (c.ends) {
      EXPECT_EQ(testing::slurp(pidFile(app)), "4242");
    } else {
      EXPECT_FALSE(fs::exists(pidFile(app)));
    }
    const std::vector<testing::ToolCall> calls = tools.calls();
    if (c.ends) {
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back(),
                testing::ToolCall::watch("/usr/bin/xdg-open", {"https://quillery.app/app/fonts/"}, 5s));
    } else {
      for (const testing::ToolCall& call : calls) EXPECT_FALSE(call.isDetached());
    }
  }
}

TEST_F(ServeLoop, APidFileOfAnotherProcessIsLeftAlone) {
  testing::HttpServer other({});
  app_.ports = {other.port()};
  start();
  timers_.waitForPending(1);
  std::ofstream(pidFile(app_)) << "1";  // a copy started later wrote its own
  stopAndJoin();
  EXPECT_EQ(pidText(), "1");
}

// The sealed files that hold encoded catalogue answers, one per scan kept.
std::size_t answerFiles() { return testing::answerFiles().size(); }

TEST_F(ServeLoop, OnlyTheLatestScanIsKept) {
  app_.ports = {testing::freePort()};
  start();
  lines_.waitFor("Listening on port");
  ASSERT_EQ(answerFiles(), 1u);
  const std::optional<testing::Reply> rescan = testing::fetch(app_.ports[0], "GET", "/v1/fonts?fresh");
  ASSERT_TRUE(rescan);
  EXPECT_EQ(rescan->result_int(), 200u);
  // The answer's writer lets go of it just after the last byte.
  EXPECT_TRUE(testing::waitFor([] { return answerFiles() <= 1; }, "the end of the first scan's answer file"));
  EXPECT_EQ(answerFiles(), 1u);
  stopAndJoin();
}

TEST_F(ServeLoop, AnUnwritableDataFolderStillServes) {
  home_.write("blocked", {});
  app_.data = home_.path() + "/blocked/data";
  app_.ports = {testing::freePort()};
  start();
  lines_.waitFor("Listening on port");
  EXPECT_TRUE(helper::HelloAt(app_.ports[0], 5s));
  stopAndJoin();
  EXPECT_EQ(lines_.all().back(), "Stopped.");
}

TEST_F(ServeLoop, ALinkInThePidFilesPlaceIsLeftAloneAndSaidSo) {
  const std::string victim = home_.write("victim", testing::ByteVector{'m', 'i', 'n', 'e'});
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(victim, pidFile(app_));
  app_.ports = {testing::freePort()};
  start();
  const Strings lines = lines_.waitFor("Listening on port");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("The pid file was not written (")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("): other copies of the program cannot signal or stop this one.")) << lines[0];
  stopAndJoin();
  EXPECT_TRUE(fs::is_symlink(pidFile(app_)));
  EXPECT_EQ(testing::slurp(victim), "mine");
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(ServeLoop, OnAFullDiskThereIsNoPidFileRatherThanAnEmptyOne) {
  // A file size limit of 0 fails every write as a full disk does; SIGXFSZ
  // ignored makes it an error instead of the end of the test.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto xfsz = ::signal(SIGXFSZ, SIG_IGN);
  rlimit none = before;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  app_.ports = {testing::freePort()};
  start();
  const Strings lines = lines_.waitFor("Listening on port");
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, xfsz);
  EXPECT_FALSE(fs::exists(fs::symlink_status(pidFile(app_))));
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("The pid file was not written (")) << lines[0];
  EXPECT_TRUE(fs::is_empty(app_.data));  // nothing half-written left behind
  stopAndJoin();
}

TEST_F(ServeLoop, ReadsNotYetLoggedAreLoggedBeforeStoppedAndNothingAfter) {
  app_.ports = {testing::freePort()};
  start();
  lines_.waitFor("Listening on port");
  const std::string base = "http://127.0.0.1:" + std::to_string(app_.ports[0]);
  auto get = [&](const std::string& path) {
    auto ran = systemTools().run("/usr/bin/curl", {"-s", "-f", "-H", "Origin: https://quillery.app", base + path}, 30s);
    return ran && ran->status == 0 ? ran->out : std::string();
  };
  const std::string mine = testing::faceIdOf(mine_);
  ASSERT_FALSE(get("/v1/record/" + mine).empty());
  // The batch's timer has not fallen due (the test's timers move only when
  // told): the stop writes the read, and a timer due later writes nothing.
  stopAndJoin();
  timers_.advance(10s);
  const Strings lines = lines_.all();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Handed the description of 1 font to the page: Loop Mine Regular");
  EXPECT_EQ(lines.back(), "Stopped.");
}

}  // namespace
}  // namespace quillery::app
