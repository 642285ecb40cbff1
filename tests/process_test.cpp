#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/descriptors.h"
#include "support/font_writer.h"
#include "support/wait.h"

namespace quillery {
namespace {

using namespace std::chrono_literals;

Expected<ToolOutput> run(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds deadline = 10s) {
  return systemTools().run(program, args, deadline);
}

std::size_t openFds() { return testing::openDescriptors().size(); }

TEST(SystemTools, CollectsOutputAndExitStatus) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"arguments travel whole, unparsed", "/bin/echo", {"a  b", "$HOME", "*"}, 0, "a  b $HOME *\n"},
      {"exit status", "/bin/sh", {"-c", "exit 3"}, 3, ""},
      {"stderr is not output", "/bin/sh", {"-c", "echo out; echo err >&2; exit 0"}, 0, "out\n"},
      {"stdin is empty", "/bin/cat", {}, 0, ""},
      {"killed by a signal", "/bin/sh", {"-c", "echo x; kill -9 $$"}, -1, "x\n"},
      {"large output", "/bin/sh", {"-c", "head -c 3000000 /dev/zero"}, 0, std::string(3000000, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(c.program, c.args);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->out, c.out);
  }
}

TEST(SystemTools, ProgramsThatCannotStartFail) {
  for (const char* program : {"/usr/bin/osascript", "/nonexistent/tool", "/etc/hostname", "/tmp", "echo", ""}) {
    SCOPED_TRACE(program);
    EXPECT_FALSE(run(program, {"-l", "JavaScript"}).has_value());
  }
}

TEST(SystemTools, KillsAtTheDeadline) {
  // Whatever the tool did with its output, one still running at the deadline
  // is killed and gets no status of its own.
  for (const char* script : {"echo started; exec sleep 30", "echo started; exec >&-; sleep 30",
                             "echo started; exec >&- 2>&-; exec sleep 30"}) {
    SCOPED_TRACE(script);
    auto start = std::chrono::steady_clock::now();
    auto got = run("/bin/sh", {"-c", script}, 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, -1);
    EXPECT_EQ(got->out, "started\n");
    EXPECT_LT(took, 10s);
  }
}

// Whether process `pid` still runs (a zombie waiting for a parent that never
// reaps, as in some containers, counts as gone).
bool running(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(SystemTools, ToolsLeftBehindCannotHoldTheCallOpen) {
  // The shell ends at once but its background child keeps the pipe open; the
  // call ends at the deadline with the shell's own status, and the child is
  // killed with it.
  auto start = std::chrono::steady_clock::now();
  auto got = run("/bin/sh", {"-c", "sleep 30 & echo $!; exit 4"}, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 4);
  EXPECT_LT(took, 10s);
  std::string pid = got->out.substr(0, got->out.find('\n'));
  ASSERT_FALSE(pid.empty());
  if (!std::filesystem::exists("/proc/self/stat")) GTEST_SKIP() << "needs /proc";
  EXPECT_TRUE(testing::waitFor([&] { return !running(pid); }, "the end of the shell's background child"));
}

TEST(SystemTools, ClosesEveryDescriptor) {
  const std::size_t before = openFds();
  ASSERT_GT(before, 0u);
  (void)run("/bin/echo", {"x"});
  (void)run("/nonexistent/tool", {});
  (void)run("/bin/sh", {"-c", "exec sleep 30"}, 50ms);
  EXPECT_EQ(openFds(), before);
}

// A descriptor opened without close-on-exec, as a library might open one,
// for as long as the test runs.
class LeakedDescriptor {
 public:
  LeakedDescriptor() : fd_(::open("/dev/null", O_RDONLY)) {}
  ~LeakedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// What a shell lists as its own descriptors, one a line.
constexpr const char* kListOwnDescriptors = "ls /proc/$$/fd";

TEST(SystemTools, ChildrenStartWithOnlyTheirStandardStreams) {
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "needs /proc";
  const LeakedDescriptor leaked;
  ASSERT_GE(leaked.get(), 3);
  // The "; true" keeps the shell from handing itself over to ls.
  auto got = run("/bin/sh", {"-c", std::string(kListOwnDescriptors) + "; true"});
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->out, "0\n1\n2\n");
}

TEST(SystemTools, RunsFromManyThreadsAtOnce) {
  // Each call's pipe must reach only its own child: a write end inherited by
  // the slow sibling would keep a quick call waiting until the sibling ends.
  const std::size_t count = 8;
  std::vector<std::string> outs(count);
  std::vector<std::chrono::steady_clock::duration> took(count);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < count; ++i) {
    threads.emplace_back([&outs, &took, i] {
      auto start = std::chrono::steady_clock::now();
      for (int round = 0; round < 5; ++round) {
        auto got = run("/bin/sh", {"-c", i == 0 ? "sleep 4; echo 0" : "echo " + std::to_string(i)});
        if (got) outs[i] = got->out;
        if (i == 0) break;
      }
      took[i] = std::chrono::steady_clock::now() - start;
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(outs[i], std::to_string(i) + "\n");
    if (i > 0) {
      EXPECT_LT(took[i], 3s) << i;
    }
  }
}

// After the call no child of ours is left, running or as a zombie.
void expectNoChildren() {
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(StartDetached, RunsTheProgramAndLeavesNoChild) {
  const testing::TempDir folder;
  const std::string made = folder.path() + "/made by touch";
  systemTools().startDetached("/usr/bin/touch", {made});
  expectNoChildren();
  // The grandchild runs on its own; give it time to finish.
  EXPECT_TRUE(testing::waitFor([&] { return std::filesystem::exists(made); }, "the file the detached touch makes"));
}

// What `script` writes when a shell started detached runs it. The shell's
// own output goes to a file (no descriptor saved aside, as a redirection of
// one command would); the file is renamed into place once complete.
std::string detachedOutput(const std::string& script) {
  const testing::TempDir folder;
  const std::string done = folder.path() + "/out";
  systemTools().startDetached("/bin/sh",
                              {"-c", "exec >\"$1.part\"; " + script + " && mv \"$1.part\" \"$1\"", "sh", done});
  EXPECT_TRUE(testing::waitFor([&] { return std::filesystem::exists(done); }, "the detached shell's output"));
  std::ifstream file(done);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(StartDetached, TheProgramStartsWithOnlyItsStandardStreams) {
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "needs /proc";
  const LeakedDescriptor leaked;
  ASSERT_GE(leaked.get(), 3);
  EXPECT_EQ(detachedOutput(kListOwnDescriptors), "0\n1\n2\n");
}

// The started program leads a session of its own, so the end of the
// terminal's session (SIGHUP to its processes) does not reach it.
TEST(StartDetached, TheProgramRunsInASessionOfItsOwn) {
  const std::string out = detachedOutput("ps -o sid= -o pgid= -p $$ && echo $$");
  std::istringstream read(out);
  long sid = 0, group = 0, pid = 0;
  read >> sid >> group >> pid;
  ASSERT_GT(pid, 0) << out;
  EXPECT_EQ(sid, pid);
  EXPECT_EQ(group, pid);
  EXPECT_NE(sid, static_cast<long>(::getsid(0)));
}

TEST(StartWatched, GivesTheEndOrNothingWhileItRunsAndLeavesNoChild) {
  for (const auto& [script, status] : {std::pair{"exit 3", 3}, std::pair{"exit 0", 0}, std::pair{"kill -9 $$", 137}}) {
    SCOPED_TRACE(script);
    const Expected<std::optional<int>> ended = systemTools().startWatched("/bin/sh", {"-c", script}, 60s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, std::optional<int>(status));
  }
  const Expected<std::optional<int>> missing = systemTools().startWatched("/nonexistent/tool", {}, 60s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "could not start /nonexistent/tool");
  EXPECT_FALSE(systemTools().startWatched("xdg-open", {}, 60s));
  // One that waits for the test: still running when the wait is over.
  const testing::TempDir folder;
  const std::string go = folder.path() + "/go";
  const Expected<std::optional<int>> running = systemTools().startWatched(
      "/bin/sh", {"-c", "i=0; while [ ! -e \"$1\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done", "sh", go},
      10ms);
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, std::nullopt);
  std::ofstream(go) << "";
  expectNoChildren();
}

// The signals 1-31 in a "SigIgn:\t<hex mask>" line of /proc/PID/status; -1
// when the line is not one. (The real-time signals above are left aside:
// under the sanitizers glibc's own two may show as ignored.)
std::uint64_t standardSignalsIgnored(const std::string& line) {
  constexpr std::string_view kHead = "SigIgn:\t";
  if (!line.starts_with(kHead)) return ~std::uint64_t{0};
  return std::stoull(line.substr(kHead.size()), nullptr, 16) & 0x7fffffffu;
}

TEST(Children, StartWithNoSignalIgnored) {
  // The program ignores SIGPIPE for its whole life; the tools it starts must
  // not inherit that.
  if (!std::filesystem::exists("/proc/self/status")) GTEST_SKIP() << "needs /proc";
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  const std::string script = "grep SigIgn /proc/$$/status";
  auto ran = run("/bin/sh", {"-c", script + "; true"});
  const std::string detached = detachedOutput(script);
  ::sigaction(SIGPIPE, &before, nullptr);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(standardSignalsIgnored(ran->out), 0u) << ran->out;
  EXPECT_EQ(standardSignalsIgnored(detached), 0u) << detached;
}

TEST(StartDetached, AMissingProgramIsIgnored) {
  systemTools().startDetached("/nonexistent/tool", {"x"});
  systemTools().startDetached("touch", {"x"});
  expectNoChildren();
}

}  // namespace
}  // namespace quillery
