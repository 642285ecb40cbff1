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
#include "support/fake_fontconfig.h"
#include "support/fake_tools.h"
#include "support/font_writer.h"
#include "support/log_lines.h"
#include "support/program.h"
#include "support/wait.h"

namespace quillery::app {
namespace {

namespace fs = std::filesystem;

// A Linux app in `home`, its tools, fontconfig and log the test's, on a free port.
App linuxApp(const testing::TempDir& home, const ToolRunner& tools, const testing::FakeFontconfig& fontconfig,
             testing::LogLines& lines) {
  App app;
  app.env.OS = "linux";
  app.env.Home = home.path();
  app.data = home.path() + "/data";
  fs::create_directory(app.data);
  app.origins = {"https://quillery.app"};
  app.tools = &tools;
  app.fontconfig = fontconfig.factory();
  app.log = lines.logger();
  app.ports = {testing::freePort()};
  return app;
}

// fontconfig that gives no list is said once for every scan that walks the
// folders instead, the first and each rescan.
TEST(ServeScan, FontconfigFailingIsSaidOncePerScan) {
  testing::TempDir home;
  testing::FakeTools tools;
  testing::FakeFontconfig fontconfig({testing::FakeFontconfig::Answer::failing("it gave no answer within 10 seconds")});
  testing::FakeTimers timers;
  testing::LogLines lines;
  App app = linuxApp(home, tools, fontconfig, lines);
  StopSource stop;
  std::thread loop([&] { serveUntil(stop.get_token(), app, false, "https://quillery.app/app/fonts/", timers); });

  const std::string said =
      "Fontconfig did not list the fonts (it gave no answer within 10 seconds): the font "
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

// SIGTERM during the first scan: fontconfig's run is ended, nothing is said
// to have started, and "Stopped." is the last line.
TEST(ServeScan, AStopDuringTheFirstScanEndsIt) {
  testing::TempDir home;
  testing::FakeTools tools;
  testing::FakeFontconfig fontconfig({testing::FakeFontconfig::Answer::stalling()});
  testing::FakeTimers timers;
  testing::LogLines lines;
  App app = linuxApp(home, tools, fontconfig, lines);
  StopSource stop;
  std::atomic<bool> ended = false;
  std::thread loop([&] {
    serveUntil(stop.get_token(), app, false, "https://quillery.app/app/fonts/", timers);
    ended = true;
  });
  EXPECT_TRUE(fontconfig.waitStarted()) << "fontconfig was never asked";
  stop.request_stop();
  testing::joinOnceDone(loop, ended, "the serving loop's end after the stop");
  EXPECT_EQ(fontconfig.stops(), 1);
  const std::vector<std::string> all = lines.all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), "Stopped.");
  for (const std::string& line : all) EXPECT_FALSE(line.starts_with("Started")) << line;
}

}  // namespace
}  // namespace quillery::app
