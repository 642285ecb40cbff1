// The serving loop's scans: what they tell the log about the list they got.
#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/serve.h"
#include "support/api_server.h"
#include "support/fake_timers.h"
#include "support/fake_tools.h"
#include "support/font_writer.h"
#include "support/log_lines.h"
#include "support/program.h"

namespace quillery::app {
namespace {

namespace fs = std::filesystem;

// fontconfig that gives no list is said once for every scan that walks the
// folders instead, the first and each rescan.
TEST(ServeScan, FontconfigFailingIsSaidOncePerScan) {
  testing::TempDir home;
  testing::FakeTools tools;
  tools.always("/usr/bin/fc-list", ToolOutput{-1, "'/usr/share/fonts/a.ttf'\n"});
  testing::FakeTimers timers;
  testing::LogLines lines;
  App app;
  app.env.OS = "linux";
  app.env.Home = home.path();
  app.data = home.path() + "/data";
  fs::create_directory(app.data);
  app.origins = {"https://quillery.app"};
  app.tools = &tools;
  app.log = lines.logger();
  app.ports = {testing::freePort()};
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

}  // namespace
}  // namespace quillery::app
