#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/platform.h"
#include "support/font_writer.h"

namespace quillery::app {
namespace {

using namespace std::chrono_literals;

// After the call no child of ours is left, running or as a zombie.
void expectNoChildren() {
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(StartDetached, RunsTheProgramAndLeavesNoChild) {
  const testing::TempDir folder;
  const std::string made = folder.path() + "/made by touch";
  startDetached("/usr/bin/touch", {made});
  expectNoChildren();
  // The grandchild runs on its own; give it time to finish.
  for (int i = 0; i < 200 && !std::filesystem::exists(made); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(made));
}

TEST(StartDetached, AMissingProgramIsIgnored) {
  startDetached("/nonexistent/tool", {"x"});
  expectNoChildren();
}

TEST(Platform, NamesThisSystem) { EXPECT_EQ(osName(), "linux"); }

}  // namespace
}  // namespace quillery::app
