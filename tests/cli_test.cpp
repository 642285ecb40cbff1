// The real program, started as a user would start it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/options.h"
#include "support/font_writer.h"
#include "support/program.h"

namespace quillery::app {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using testing::slurp;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program (or `executable`, which starts it) with `args` and HOME
// set to `home`, to its end.
Ran runProgram(const Strings& args, const std::string& home, const std::string& executable = QUILLERY_BINARY) {
  testing::Program program(executable, args, home);
  Ran ran;
  ran.status = program.wait();
  ran.out = program.out();
  ran.err = program.err();
  return ran;
}

class Cli : public ::testing::Test {
 protected:
  Ran run(const Strings& args) const { return runProgram(args, home_.path()); }
  testing::TempDir home_;
};

TEST_F(Cli, VersionWinsOverEveryOtherMode) {
  for (const Strings& args : {Strings{"--version"}, Strings{"-version", "--list"}, Strings{"--list", "--version"},
                              Strings{"-psn_0_123456", "--serve", "--version", "--uninstall"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Ran ran = run(args);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "0.1.3\n");
    EXPECT_EQ(ran.err, "");
  }
}

TEST_F(Cli, HelpGoesToStandardErrorWithStatus0) {
  const Ran ran = run({"--help"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, usage(QUILLERY_BINARY));
  EXPECT_TRUE(ran.err.starts_with("Usage of " + std::string(QUILLERY_BINARY) + ":\n  -allow-origin value\n"));
}

TEST_F(Cli, CommandLineErrorsEndWithStatus2) {
  struct Case {
    Strings args;
    std::string message;
  };
  const Case cases[] = {
      {{"--port=x"}, "invalid value \"x\" for flag -port: parse error"},
      {{"-psn"}, "flag provided but not defined: -psn"},
      {{"--allow-origin", "localhost:8787"},
       "invalid value \"localhost:8787\" for flag -allow-origin: an origin such as http://localhost:8787, not "
       "localhost:8787"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Ran ran = run(c.args);
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.message + "\n" + usage(QUILLERY_BINARY));
  }
}

TEST_F(Cli, UninstallWithNothingSetUpSucceedsTwice) {
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Quillery Helper is stopped and taken away: )"
                        R"(it no longer starts when you log in\.\n)");
  for (const Strings& args : {Strings{"--uninstall"}, Strings{"--uninstall", "--quiet", "--serve"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Ran ran = run(args);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(std::regex_match(ran.err, line)) << ran.err;
    EXPECT_FALSE(fs::exists(home_.path() + "/Library/Application Support/Quillery Helper"));
  }
}

TEST_F(Cli, UninstallThatCannotRemoveTheDataFolderFailsAfterEveryOtherStep) {
  const fs::path data = home_.path() + "/Library/Application Support/Quillery Helper";
  const fs::path log = home_.path() + "/Library/Logs/Quillery/Quillery Helper.log";
  const fs::path agent = home_.path() + "/Library/LaunchAgents/app.quillery.helper.plist";
  fs::create_directories(data / "locked");
  fs::create_directories(log.parent_path());
  fs::create_directories(agent.parent_path());
  std::ofstream(data / "locked/file") << "x";
  std::ofstream(log) << "a line\n";
  std::ofstream(agent) << "<plist/>";

  // A file the user may not delete: in a folder the user may not write. Root
  // may delete anything, so as root the program runs as nobody, who then
  // owns everything but the locked folder and its file.
  Ran ran;
  fs::permissions(data / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() == 0) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(home_.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chown(home_.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((data / "locked").c_str(), 0, 0), 0);
    ASSERT_EQ(::chown((data / "locked/file").c_str(), 0, 0), 0);
    ran = runProgram({"--reuid=65534", "--regid=65534", "--clear-groups", "--", QUILLERY_BINARY, "--uninstall"},
                     home_.path(), "/usr/bin/setpriv");
  } else {
    ran = run({"--uninstall"});
  }
  fs::permissions(data / "locked", fs::perms::owner_all);
  EXPECT_EQ(ran.status, 1);
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Could not take everything away: could not remove )"
                        R"(.*/Quillery Helper: Permission denied\n)");
  EXPECT_TRUE(std::regex_match(ran.err, line)) << ran.err;
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(agent));
  EXPECT_TRUE(fs::exists(data / "locked/file"));
}

// The opened app (no mode option) and the uninstall beside a running copy.
class Opened : public Cli {
 protected:
  std::string log() const { return home_.path() + "/Library/Logs/Quillery/Quillery Helper.log"; }
  std::string data() const { return home_.path() + "/Library/Application Support/Quillery Helper"; }
  std::string agent() const { return home_.path() + "/Library/LaunchAgents/app.quillery.helper.plist"; }
  // The assembled bundle copied into `folder` of the home folder; gives its executable.
  std::string placeBundle(const std::string& folder) const {
    const std::string bundle = home_.path() + "/" + folder + "/Quillery Helper.app";
    fs::create_directories(home_.path() + "/" + folder);
    fs::copy(QUILLERY_BUNDLE, bundle, fs::copy_options::recursive);
    return bundle + "/Contents/MacOS/Quillery Helper";
  }
  // The log once it holds `text`.
  std::string logWith(const std::string& text) const {
    return testing::waitForFile(log(), [&](const std::string& lines) { return lines.find(text) != std::string::npos; });
  }
  const std::string port_ = std::to_string(testing::freePort());
  const std::string listening_ = "Listening on port " + port_;
};

TEST_F(Opened, UninstallStopsACopyServingFromThisHomeFirst) {
  testing::Program serving({"--serve", "--port", port_}, home_.path());
  ASSERT_NE(logWith(listening_).find(listening_), std::string::npos) << serving.err();
  ASSERT_TRUE(fs::exists(data() + "/helper.pid"));

  const Ran ran = run({"--uninstall"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  // Stopped through its pid file before the folder went: the uninstall
  // waited for it to end (at SIGTERM, by itself, with status 0).
  siginfo_t info{};
  const bool ended = ::waitid(P_PID, serving.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  EXPECT_TRUE(ended);
  if (!ended) serving.signal(SIGKILL);
  EXPECT_EQ(serving.wait(), 0);
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(Opened, FromTheApplicationsFolderItSetsUpAndThenServesItself) {
  testing::Program opened(placeBundle("Applications"), {"--no-open", "--port", port_}, home_.path());
  const std::string lines = logWith(listening_);
  opened.signal(SIGTERM);
  EXPECT_EQ(opened.wait(), 0);

  // No dialog tool here (Not Now), no codesign (the LaunchAgent), no
  // launchctl (ten failed bootstraps); then this copy serves.
  const std::regex steps(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d No HTTPS certificate \(Not Now\): )"
                         R"(Safari opens a small window to read the fonts\.\n)"
                         R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Setting up did not finish: launchctl bootstrap: )"
                         R"(could not start /bin/launchctl: [^\n]+\n)"
                         R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Started \(version 0\.1\.3\): [^\n]+\n)"
                         R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Listening on port \d+, for pages of [^\n]+\n[^]*)");
  EXPECT_TRUE(std::regex_match(lines, steps)) << lines;
  EXPECT_TRUE(opened.err().starts_with(lines)) << opened.err();  // the opened app logs to both
  EXPECT_TRUE(fs::exists(data() + "/https-declined"));
  EXPECT_NE(slurp(agent()).find("<string>" + home_.path() +
                                "/Applications/Quillery Helper.app/Contents/MacOS/Quillery Helper</string>"),
            std::string::npos);
}

TEST_F(Opened, FromOutsideApplicationsItEndsAfterTheMoveMessage) {
  testing::Program opened(placeBundle("Downloads"), {"--no-open", "--port", port_}, home_.path());
  EXPECT_EQ(opened.wait(), 0);
  EXPECT_EQ(slurp(log()), "");
  EXPECT_FALSE(fs::exists(data() + "/https-declined"));
  EXPECT_FALSE(fs::exists(agent()));
}

TEST_F(Opened, FromABareBuildFolderItSetsUpNothingAndServes) {
  testing::Program opened({"--no-open", "--port", port_}, home_.path());
  const std::string lines = logWith(listening_);
  EXPECT_TRUE(std::regex_search(lines, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Started )"))) << lines;
  EXPECT_FALSE(fs::exists(data() + "/https-declined"));
  EXPECT_FALSE(fs::exists(agent()));

  // Opened again while this copy answers, with --no-open: it ends at once,
  // showing and logging nothing.
  const Ran again = run({"--no-open", "--port", port_});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(slurp(log()), lines);
  opened.signal(SIGTERM);
  EXPECT_EQ(opened.wait(), 0);

  // The app record comes with its data folder, private to the user.
  struct stat info {};
  ASSERT_EQ(stat(data().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace quillery::app
