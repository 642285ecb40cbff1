#include "app/running.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/fake_tools.h"
#include "base/fd.h"
#include "support/font_writer.h"
#include "support/program.h"

extern char** environ;

namespace quillery::app {
namespace {

using namespace std::chrono_literals;

TEST(PidOf, DecimalWithWhiteSpaceAroundIt) {
  struct Case {
    std::string text;
    std::optional<pid_t> pid;
  };
  const Case cases[] = {
      {"123", 123},          {" 123 ", 123},        {"123\n", 123}, {"\t7\r\n", 7},
      {"0", std::nullopt},   {"-5", std::nullopt},  {"", std::nullopt},
      {"12ab", std::nullopt}, {"word", std::nullopt}, {"1 2", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pidOf(c.text), c.pid) << '"' << c.text << '"';
}

// A child that sleeps until it is signalled; reaped by the test.
pid_t startSleeper() {
  pid_t pid = 0;
  char program[] = "/bin/sleep";
  char seconds[] = "60";
  char* argv[] = {program, seconds, nullptr};
  EXPECT_EQ(posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);
  return pid;
}

class Running : public ::testing::Test {
 protected:
  Running() {
    app_.data = data_.path();
    app_.tools = &tools_;
    app_.clock = &clock_;
  }
  void writePid(const std::string& text) const { std::ofstream(pidFile(app_)) << text; }

  testing::TempDir data_;
  testing::FakeTools tools_;
  testing::FakeClock clock_;
  App app_;
};

TEST_F(Running, OnlyACopyThatPsNamesCounts) {
  struct Case {
    std::string file;
    std::optional<Expected<ToolOutput>> ps;  // nothing: ps is not asked
    pid_t pid;
  };
  const std::string self = std::to_string(::getpid());
  const Case cases[] = {
      {"", std::nullopt, 0},
      {"garbage", std::nullopt, 0},
      {"0", std::nullopt, 0},
      {"-1", std::nullopt, 0},
      {self, std::nullopt, 0},
      {" 4242\n", ToolOutput{0, "Quillery Helper\n"}, 4242},
      {"4242", ToolOutput{0, "running_test\n"}, 4242},  // this program's own command name
      {"4242", ToolOutput{0, "bash\n"}, 0},
      {"4242", ToolOutput{1, ""}, 0},  // no such process
      {"4242", fail("could not start /bin/ps"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testing::FakeTools tools;
    if (c.ps) tools.answer(*c.ps);
    app_.tools = &tools;
    writePid(c.file);
    EXPECT_EQ(runningPid(app_), c.pid);
    std::vector<testing::ToolCall> expected;
    if (c.ps) expected.push_back(testing::ToolCall::run("/bin/ps", {"-o", "comm=", "-p", "4242"}, 5s));
    EXPECT_EQ(tools.calls(), expected);
  }
  ::unlink(pidFile(app_).c_str());
  EXPECT_EQ(runningPid(app_), 0);  // no file at all
}

TEST_F(Running, AnUnrelatedLivingProcessIsNeverSignalled) {
  const pid_t sleeper = startSleeper();
  writePid(std::to_string(sleeper));
  app_.tools = &systemTools();  // the real ps names it "sleep"
  signalRunning(app_, SIGTERM);
  stopRunning(app_);
  int status = 0;
  EXPECT_EQ(::waitpid(sleeper, &status, WNOHANG), 0);  // still running
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, &status, 0);
}

TEST_F(Running, StopSendsTermAndWaitsThirtyChecksAtMost) {
  const pid_t sleeper = startSleeper();
  writePid(std::to_string(sleeper));
  tools_.otherwise(ToolOutput{0, "Quillery Helper\n"});
  stopRunning(app_);
  const std::optional<int> status = testing::waitForChild(sleeper);
  ASSERT_TRUE(status) << "the helper's stand-in was still running";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  // Our unreaped child still exists for kill(pid, 0): every check is made.
  EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::milliseconds>(30, 100ms));

}

// Two copies claim the pid file at the same moment; the one that then takes
// the port (here: makes a file first) serves, and the other stops and hands
// the file back. Whatever order their steps take, the file names the copy
// that serves. Many rounds, so that the orders in which both read the file
// before either wrote come up.
TEST_F(Running, TwoCopiesStartedTogetherLeaveThePidFileToTheOneThatServes) {
  const std::string pid = pidFile(app_);
  const std::string port = data_.path() + "/port";
  int lost = 0;
  for (int round = 0; round < 300; ++round) {
    int gate[2];
    ASSERT_TRUE(makePipe(gate));
    pid_t copies[2];
    for (pid_t& copy : copies) {
      copy = ::fork();
      ASSERT_GE(copy, 0);
      if (copy != 0) continue;
      ::close(gate[1]);
      char byte = 0;
      (void)!::read(gate[0], &byte, 1);  // both go on when the test closes the gate
      const Expected<std::string> before = claimPidFile(pid);
      const int serving = ::open(port.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (serving >= 0) {
        const std::string self = std::to_string(::getpid());
        (void)!::write(serving, self.data(), self.size());
        ::_exit(before ? 0 : 1);  // serves on: leaves the file as it is
      }
      releasePidFile(pid, before.value_or(""));
      ::_exit(before ? 0 : 1);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (const pid_t copy : copies) {
      const std::optional<int> status = testing::waitForChild(copy);
      ASSERT_TRUE(status) << "a copy never ended";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    const std::string winner = testing::slurp(port);
    ASSERT_FALSE(winner.empty());
    if (testing::slurp(pid) != winner) ++lost;
    ::unlink(port.c_str());
    ::unlink(pid.c_str());
  }
  EXPECT_EQ(lost, 0) << "rounds that left no pid file or the loser's";
}

}  // namespace
}  // namespace quillery::app
