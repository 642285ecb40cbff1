// The real program, started as a user would start it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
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
Ran runProgram(const Strings& args, const std::string& home, const std::string& executable = testing::programUnderTest()) {
  testing::Program program(executable, args, home);
  Ran ran;
  ran.status = program.wait();
  ran.out = program.out();
  ran.err = program.err();
  return ran;
}

// Whether process `pid` has ended: gone, or a zombie that nobody reaps (a
// detached copy's parent is whatever adopts orphans here). Without /proc
// only a process that is gone counts: there the adopter (launchd) reaps.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Kills a process the test started indirectly, if it still runs at the end.
struct KillAtEnd {
  pid_t pid = 0;
  ~KillAtEnd() {
    if (pid > 0 && !ended(pid)) ::kill(pid, SIGKILL);
  }
};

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
  EXPECT_EQ(ran.err, usage(testing::programUnderTest()));
  EXPECT_TRUE(ran.err.starts_with("Usage of " + testing::programUnderTest() + ":\n  -allow-origin value\n"));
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
    EXPECT_EQ(ran.err, c.message + "\n" + usage(testing::programUnderTest()));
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
    // No folder is made to take away.
    EXPECT_FALSE(fs::exists(home_.path() + "/.local"));
  }
}

TEST_F(Cli, UninstallThatCannotRemoveTheDataFolderFailsAfterEveryOtherStep) {
  const fs::path data = home_.path() + "/.local/share/quillery-helper";
  const fs::path log = home_.path() + "/.local/state/quillery-helper/quillery-helper.log";
  const fs::path agent = home_.path() + "/.config/autostart/app.quillery.helper.desktop";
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
    ran = runProgram({"--reuid=65534", "--regid=65534", "--clear-groups", "--", testing::programUnderTest(), "--uninstall"},
                     home_.path(), "/usr/bin/setpriv");
  } else {
    ran = run({"--uninstall"});
  }
  fs::permissions(data / "locked", fs::perms::owner_all);
  EXPECT_EQ(ran.status, 1);
  // libstdc++'s remove_all stops at the locked folder and gives its error;
  // libc++'s (the Mac's) passes over what it cannot remove, removes the rest
  // and fails at the folder itself, which is not empty.
#ifdef _LIBCPP_VERSION
  const std::string cause = "Directory not empty";
#else
  const std::string cause = "Permission denied";
#endif
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Could not take everything away: could not remove )"
                        R"(.*/quillery-helper: )" + cause + "\n");
  EXPECT_TRUE(std::regex_match(ran.err, line)) << ran.err;
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(agent));
  EXPECT_TRUE(fs::exists(data / "locked/file"));
}

// The opened app (no mode option) and the uninstall beside a running copy.
class Opened : public Cli {
 protected:
  std::string log() const { return home_.path() + "/.local/state/quillery-helper/quillery-helper.log"; }
  std::string data() const { return home_.path() + "/.local/share/quillery-helper"; }
  std::string agent() const { return home_.path() + "/.config/autostart/app.quillery.helper.desktop"; }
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

// A copy whose pid file could not be written answers on, out of the
// uninstall's reach: the uninstall says so and fails, rather than report it
// stopped.
TEST_F(Opened, UninstallOfACopyThatCannotBeStoppedSaysItStillRuns) {
  std::ofstream(home_.path() + "/not-a-folder") << "x";
  const std::map<std::string, std::string> env{{"XDG_DATA_HOME", home_.path() + "/not-a-folder/data"}};
  testing::Program serving({"--serve", "--port", port_}, home_.path(), env);
  ASSERT_NE(logWith(listening_).find(listening_), std::string::npos) << serving.err();
  EXPECT_THAT(slurp(log()), ::testing::HasSubstr("The pid file was not written"));

  testing::Program uninstall({"--uninstall", "--port", port_}, home_.path(), env);
  const int status = uninstall.wait();
  EXPECT_EQ(status, 1);
  EXPECT_THAT(uninstall.err(), ::testing::HasSubstr("Could not take everything away: Quillery Helper 0.1.3 still runs on port " +
                                                    port_ + ": it could not be stopped\n"));
  serving.signal(SIGTERM);
  EXPECT_EQ(serving.wait(), 0);
}

// On Linux an app bundle is no place the program is installed in, wherever
// it lies: nothing is set up, no dialog is tried, and the copy serves.
TEST_F(Opened, OnLinuxABundleSetsUpNothingAndServesItself) {
  for (const char* folder : {"Applications", "Downloads"}) {
    SCOPED_TRACE(folder);
    testing::Program opened(placeBundle(folder), {"--no-open", "--port", port_}, home_.path());
    const std::string lines = logWith(listening_);
    opened.signal(SIGTERM);
    EXPECT_EQ(opened.wait(), 0);
    const std::regex steps(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Started \(version 0\.1\.3\): [^\n]+\n)"
                           R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Listening on port \d+, for pages of [^\n]+\n[^]*)");
    EXPECT_TRUE(std::regex_match(lines, steps)) << lines;
    EXPECT_FALSE(fs::exists(data() + "/https-declined"));
    EXPECT_FALSE(fs::exists(agent()));
    EXPECT_FALSE(fs::exists(home_.path() + "/Library"));
    fs::remove(log());
  }
}

// The program installed in ~/.local/bin, opened: it writes the autostart
// entry, starts the background copy, which answers, and ends; the uninstall
// then stops that copy and leaves no file of the program in the home folder.
TEST_F(Opened, InstalledItStartsAtLoginAndTheUninstallLeavesNothing) {
  const std::string program = home_.path() + "/.local/bin/quillery-helper";
  fs::create_directories(fs::path(program).parent_path());
  fs::copy_file(testing::programUnderTest(), program);
  const Ran opened = runProgram({"--no-open", "--port", port_}, home_.path(), program);
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_THAT(opened.err, ::testing::HasSubstr(" Added an autostart entry: it starts at each login.\n"));
  EXPECT_EQ(slurp(agent()), "[Desktop Entry]\nType=Application\nName=Quillery Helper\n"
                            "Comment=Lets the pages of Quillery see the fonts on this computer\n"
                            "Exec=" + program + " --serve --port " + port_ + "\n"
                            "Icon=quillery-helper\nTerminal=false\nNoDisplay=true\n");
  // The background copy answers (the opened app waited for its hello) and
  // logs as the login item's copy does.
  const std::string lines = logWith(listening_);
  EXPECT_THAT(lines, ::testing::HasSubstr(listening_));
  const std::string pid = slurp(data() + "/helper.pid");
  ASSERT_FALSE(pid.empty());
  const KillAtEnd copy{std::stoi(pid)};

  const Ran removed = run({"--uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(ended(copy.pid));  // stopped, and waited for
  // What is left: the test's own files, and fontconfig's cache of the home
  // folder's fonts (fontconfig's, as for every program that lists fonts).
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(home_.path())) {
    const std::string path = entry.path().string();
    if (!entry.is_regular_file() || path == program || path.starts_with(home_.path() + "/.cache/fontconfig/") ||
        path.starts_with(home_.path() + "/program-")) {
      continue;
    }
    left.push_back(path);
  }
  EXPECT_THAT(left, ::testing::IsEmpty());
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
