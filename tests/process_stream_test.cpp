// A tool's output handed over in pieces as it comes.
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "support/fake_tools.h"

namespace quillery {
namespace {

using namespace std::chrono_literals;

TEST(ToolStream, PiecesMakeTheWholeOutputAndNothingIsKeptBesides) {
  std::string streamed;
  std::size_t pieces = 0;
  auto ran = systemTools().run("/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' x; printf end; exit 3"}, 60s,
                               [&](std::string_view piece) {
                                 streamed += piece;
                                 ++pieces;
                               });
  ASSERT_TRUE(ran.has_value()) << ran.error().text;
  EXPECT_EQ(ran->status, 3);
  EXPECT_TRUE(ran->out.empty());
  EXPECT_EQ(streamed, std::string(300000, 'x') + "end");
  EXPECT_GT(pieces, 1u);  // more than one pipe's worth
}

// A runner that cannot stream (the tests' fake) hands the whole output over
// once, and its calls are recorded as any run's.
TEST(ToolStream, ARunnerThatCannotStreamHandsItAllOverAtTheEnd) {
  testing::FakeTools tools({ToolOutput{0, "all of it"}});
  std::vector<std::string> pieces;
  auto ran = tools.run("/usr/bin/tool", {"a"}, 5s, [&](std::string_view piece) { pieces.emplace_back(piece); });
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->status, 0);
  EXPECT_TRUE(ran->out.empty());
  EXPECT_EQ(pieces, std::vector<std::string>{"all of it"});
  EXPECT_EQ(tools.calls(), std::vector<testing::ToolCall>{testing::ToolCall::run("/usr/bin/tool", {"a"}, 5s)});
}

// A stop asked for while the tool runs ends the run as its deadline would:
// the tool killed and reaped.
TEST(ToolStream, AStopEndsTheRun) {
  StopSource stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto ran = systemTools().run("/bin/sleep", {"600"}, 600s, [](std::string_view) {}, stop.get_token());
  stopper.join();
  ASSERT_TRUE(ran.has_value()) << ran.error().text;
  EXPECT_EQ(ran->status, -1);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace quillery
