// The serving loop's scans: what they tell the log about the list they got.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app/serve.h"
#include "support/api_server.h"
#include "support/fake_timers.h"
#include "support/fake_tools.h"
#include "support/font_writer.h"
#include "support/log_lines.h"
#include "support/program.h"
#include "support/wait.h"

namespace quillery::app {
namespace {

namespace fs = std::filesystem;

// A Linux app in `home`, its tools and log the test's, on a free port.
App linuxApp(const testing::TempDir& home, const ToolRunner& tools, testing::LogLines& lines) {
  App app;
  app.env.OS = "linux";
  app.env.Home = home.path();
  app.data = home.path() + "/data";
  fs::create_directory(app.data);
  app.origins = {"https://quillery.app"};
  app.tools = &tools;
  app.log = lines.logger();
  app.ports = {testing::freePort()};
  return app;
}

// fontconfig that gives no list is said once for every scan that walks the
// folders instead, the first and each rescan.
TEST(ServeScan, FontconfigFailingIsSaidOncePerScan) {
  testing::TempDir home;
  testing::FakeTools tools;
  tools.always("/usr/bin/fc-list", ToolOutput{-1, "'/usr/share/fonts/a.ttf'\n"});
  testing::FakeTimers timers;
  testing::LogLines lines;
  App app = linuxApp(home, tools, lines);
  StopSource stop;
  std::thread loop([&] { serveUntil(stop.get_token(), app, false, "https://quillery.app/app/fonts/", timers); });

  const std::string said =
      "Fontconfig did not list the fonts (fc-list was killed, or gave no answer within 10 seconds): the font "
      "folders were read instead.";
  const std::vector<std::string> started = lines.waitFor("Listening on port");
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0], said);
  EXPECT_TRUE(started[1].ends_with("read through the font folders.")) << started[1];

  const std::optional<testing::Reply> rescan = testing::fetch(app.ports[0], "GET", "/v1/fonts?fresh");
  ASSERT_TRUE(rescan);
  EXPECT_EQ(rescan->result_int(), 200u);
  stop.request_stop();
  loop.join();
  const std::vector<std::string> all = lines.all();
  EXPECT_EQ(std::count(all.begin(), all.end(), said), 2);
}

// fontconfig that lists until it is killed, as over a stalled mount: each
// run waits for its stop and reports that it came.
class StallingTools final : public ToolRunner {
 public:
  using ToolRunner::run;
  Expected<ToolOutput> run(const std::string&, const std::vector<std::string>&, std::chrono::milliseconds,
                           Streams) const override {
    return fail("not scripted");
  }
  Expected<ToolOutput> run(const std::string&, const std::vector<std::string>&, std::chrono::milliseconds,
                           const std::function<void(std::string_view)>&, const StopToken& stop) const override {
    std::unique_lock lock(mu_);
    ++started_;
    changed_.notify_all();
    // The token has no callback here: it is looked at every few
    // milliseconds, for at most a minute, so that a stop never passed on
    // fails the test instead of hanging it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < giveUp) {
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    if (stop.stop_requested()) ++stopped_;
    changed_.notify_all();
    return ToolOutput{-1, ""};
  }
  void startDetached(const std::string&, const std::vector<std::string>&) const override {}
  Expected<std::optional<int>> startWatched(const std::string&, const std::vector<std::string>&,
                                            std::chrono::milliseconds) const override {
    return fail("not scripted");
  }

  bool waitStarted() const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return started_ > 0; });
  }
  int stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable int started_ = 0;
  mutable int stopped_ = 0;
};

// SIGTERM during the first scan: fontconfig's run is ended, nothing is said
// to have started, and "Stopped." is the last line.
TEST(ServeScan, AStopDuringTheFirstScanEndsIt) {
  testing::TempDir home;
  StallingTools tools;
  testing::FakeTimers timers;
  testing::LogLines lines;
  App app = linuxApp(home, tools, lines);
  StopSource stop;
  std::atomic<bool> ended = false;
  std::thread loop([&] {
    serveUntil(stop.get_token(), app, false, "https://quillery.app/app/fonts/", timers);
    ended = true;
  });
  EXPECT_TRUE(tools.waitStarted()) << "fontconfig was never asked";
  stop.request_stop();
  testing::joinOnceDone(loop, ended, "the serving loop's end after the stop");
  EXPECT_EQ(tools.stopped(), 1);
  const std::vector<std::string> all = lines.all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), "Stopped.");
  for (const std::string& line : all) EXPECT_FALSE(line.starts_with("Started")) << line;
}

}  // namespace
}  // namespace quillery::app
