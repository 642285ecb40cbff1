#include "app/uninstall.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/cert.h"
#include "app/kept_list.h"
#include "app/linux/autostart.h"
#include "app/log.h"
#include "app/macos/login_item.h"
#include "app/running.h"
#include "support/fake_clock.h"
#include "support/fake_tools.h"
#include "support/font_writer.h"
#include "support/wait.h"

extern char** environ;

namespace quillery::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeTools;
using testing::ToolCall;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

TEST(RemoveApp, TakesEveryTraceAwayInOrderWhateverTheToolsDo) {
  testing::TempDir home;
  FakeTools tools;
  tools.otherwise(fail("could not start"));
  App app;
  app.env.Home = home.path();
  app.data = home.path() + "/Library/Application Support/Quillery Helper";
  app.tools = &tools;
  fs::create_directories(app.data + "/tmp-certificate");
  ASSERT_TRUE(makeCertificate(app.data).has_value());
  std::ofstream(app.data + "/https-declined") << "";
  const std::string plist = legacyPlist(app);
  fs::create_directories(fs::path(plist).parent_path());
  std::ofstream(plist) << "<plist/>";
  const std::string log = logPath(app.env);
  fs::create_directories(fs::path(log).parent_path());
  std::ofstream(log) << "a line\n";
  std::ofstream(log + ".1") << "an older line\n";
  const std::string fingerprintText = fingerprint(readLeaf(app.data).get());

  ASSERT_TRUE(removeApp(app).has_value());
  const std::string service = "gui/" + uid() + "/app.quillery.helper";
  const std::string certificate = certFiles(app.data).certificate;
  EXPECT_THAT(tools.calls(),
              ElementsAre(::testing::Field(&ToolCall::args, ElementsAre("bootout", service)),
                          ToolCall::run("/usr/bin/security", {"remove-trusted-cert", certificate}, 2min),
                          ::testing::Field(&ToolCall::args,
                                           ElementsAre("delete-certificate", "-Z", fingerprintText, keychain(app)))));
  EXPECT_FALSE(fs::exists(app.data));
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(log + ".1"));
  EXPECT_TRUE(fs::exists(fs::path(log).parent_path()));  // the log's folder stays

  // Again, with nothing left: the same success, and no certificate to take out.
  ASSERT_TRUE(removeApp(app).has_value());
  EXPECT_EQ(tools.calls().size(), 4u);
}

// On a Linux desktop: the autostart entry, the log and its older copy with
// their folder, and the data folder go; no tool is asked, and nothing else is
// touched (the files of an earlier build under ~/Library stay, as do the
// person's own beside ours).
TEST(RemoveApp, OnLinuxTakesTheProgramsOwnFilesAndNothingElse) {
  testing::TempDir home;
  FakeTools tools;
  tools.otherwise(fail("could not start"));
  App app;
  app.env = fonts::Env{"linux", home.path(), {}};
  app.data = dataDir(app.env);
  app.tools = &tools;
  const fs::path h = home.path();
  const std::vector<fs::path> ours = {app.data + "/helper.pid", app.data + "/https-declined",
                                      logPath(app.env), olderLogPath(logPath(app.env)), autostartEntry(app),
                                      keptListFile(app.env)};
  const std::vector<fs::path> others = {
      h / ".config/autostart/other.desktop", h / ".local/share/other/file", h / ".local/state/other.log",
      h / ".cache/fontconfig/other.cache-9",
      h / "Library/Application Support/Quillery Helper/helper.pid", h / "Library/Logs/Quillery/Quillery Helper.log",
      h / "Library/LaunchAgents/app.quillery.helper.plist"};
  for (const auto& files : {ours, others}) {
    for (const fs::path& file : files) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "x";
    }
  }

  ASSERT_TRUE(removeApp(app).has_value());
  EXPECT_TRUE(tools.calls().empty());
  for (const fs::path& file : ours) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_FALSE(fs::exists(app.data));
  EXPECT_FALSE(fs::exists(fs::path(logPath(app.env)).parent_path()));
  EXPECT_FALSE(fs::exists(fs::path(keptListFile(app.env)).parent_path()));
  for (const fs::path& file : others) EXPECT_TRUE(fs::exists(file)) << file;
  ASSERT_TRUE(removeApp(app).has_value());  // again, with nothing left

  // A log folder holding something else stays, with that file.
  fs::create_directories(fs::path(logPath(app.env)).parent_path());
  std::ofstream(fs::path(logPath(app.env)).parent_path() / "notes") << "x";
  ASSERT_TRUE(removeApp(app).has_value());
  EXPECT_TRUE(fs::exists(fs::path(logPath(app.env)).parent_path() / "notes"));
}

// The running copy is found through the pid file in the data folder: it is
// stopped before that folder goes, on either system.
TEST(RemoveApp, StopsTheRunningCopyBeforeItsFolderGoes) {
  for (const char* os : {"linux", "macos"}) {
    SCOPED_TRACE(os);
    testing::TempDir home;
    FakeTools tools;
    tools.always("/bin/ps", ToolOutput{0, "Quillery Helper\n"}).otherwise(fail("could not start"));
    testing::FakeClock clock;  // the checks of whether the copy has ended do not wait
    App app;
    app.env = fonts::Env{os, home.path(), {}};
    app.data = dataDir(app.env);
    app.tools = &tools;
    app.clock = &clock;
    // A child that sleeps until it is signalled stands for the running copy.
    pid_t copy = 0;
    char program[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {program, seconds, nullptr};
    ASSERT_EQ(posix_spawn(&copy, program, nullptr, nullptr, argv, environ), 0);
    fs::create_directories(app.data);
    std::ofstream(pidFile(app)) << copy;

    ASSERT_TRUE(removeApp(app).has_value());
    EXPECT_FALSE(fs::exists(app.data));
    const ToolCall ps = ToolCall::run("/bin/ps", {"-o", "comm=", "-p", std::to_string(copy)}, 5s);
    const bool lookedFor = std::ranges::count(tools.calls(), ps) == 1;
    EXPECT_TRUE(lookedFor) << "the pid file went before the running copy was looked for";
    if (!lookedFor) ::kill(copy, SIGKILL);
    int status = 0;
    const bool ended = testing::waitFor([&] { return ::waitpid(copy, &status, WNOHANG) == copy; },
                                        "the end of the running copy");
    EXPECT_TRUE(ended);
    if (!ended) {
      ::kill(copy, SIGKILL);
      ::waitpid(copy, &status, 0);
    } else if (lookedFor) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    }
  }
}

// With HOME unset the paths would name files under the working folder: none
// of them is touched, and the uninstall says it could not finish.
TEST(RemoveApp, WithoutAHomeFolderLeavesTheWorkingFolderAlone) {
  testing::TempDir work;
  const fs::path before = fs::current_path();
  fs::current_path(work.path());
  App app;
  app.data = dataDir(app.env);
  FakeTools tools;
  tools.otherwise(fail("could not start"));
  app.tools = &tools;
  fs::create_directories(app.data);
  std::ofstream(app.data + "/mine") << "the person's own file";
  fs::create_directories(fs::path(logPath(app.env)).parent_path());
  std::ofstream(logPath(app.env)) << "the person's own file";

  const Expected<void> removed = removeApp(app);
  fs::current_path(before);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().text, "no home folder to take the app's files from");
  EXPECT_TRUE(fs::exists(work.path() + "/" + app.data + "/mine"));
  EXPECT_TRUE(fs::exists(work.path() + "/" + logPath(app.env)));
}

}  // namespace
}  // namespace quillery::app
