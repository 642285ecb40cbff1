#include "base/process.h"

#include <dirent.h>
#include <sys/wait.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/font_writer.h"

namespace quillery {
namespace {

using namespace std::chrono_literals;

Expected<ToolOutput> run(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds deadline = 10s) {
  return systemTools().run(program, args, deadline);
}

int openFds() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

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
  auto start = std::chrono::steady_clock::now();
  auto got = run("/bin/sh", {"-c", "echo started; exec sleep 30"}, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, -1);
  EXPECT_EQ(got->out, "started\n");
  EXPECT_LT(took, 10s);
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
  for (int i = 0; i < 100 && running(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(pid));
}

TEST(SystemTools, ClosesEveryDescriptor) {
  int before = openFds();
  ASSERT_GT(before, 0);
  (void)run("/bin/echo", {"x"});
  (void)run("/nonexistent/tool", {});
  (void)run("/bin/sh", {"-c", "exec sleep 30"}, 50ms);
  EXPECT_EQ(openFds(), before);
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
  for (int i = 0; i < 200 && !std::filesystem::exists(made); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(made));
}

TEST(StartDetached, AMissingProgramIsIgnored) {
  systemTools().startDetached("/nonexistent/tool", {"x"});
  systemTools().startDetached("touch", {"x"});
  expectNoChildren();
}

}  // namespace
}  // namespace quillery
