// The stop request: callbacks before and after the stop, their order, and a
// callback dropped while another thread runs it.
#include "base/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <string>
#include <thread>

#include "support/wait.h"

namespace quillery {
namespace {

TEST(Stop, CallbacksRunOnceInOrderAndLateOnesAtOnce) {
  StopSource source;
  const StopToken token = source.get_token();
  std::string ran;
  std::optional<StopCallback> dropped;
  StopCallback a(token, [&] { ran += "a"; });
  dropped.emplace(token, [&] { ran += "x"; });
  StopCallback b(token, [&] { ran += "b"; });
  dropped.reset();  // deregistered before the stop: never runs
  EXPECT_FALSE(token.stop_requested());
  EXPECT_FALSE(StopToken().stop_requested());

  EXPECT_TRUE(source.request_stop());
  EXPECT_EQ(ran, "ab");
  EXPECT_FALSE(source.request_stop());  // only the first call stops
  EXPECT_EQ(ran, "ab");
  EXPECT_TRUE(token.stop_requested());

  StopCallback late(token, [&] { ran += "c"; });
  EXPECT_EQ(ran, "abc");
  const StopCallback none(StopToken(), [&] { ran += "n"; });  // a token without a source never stops
  EXPECT_EQ(ran, "abc");
}

TEST(Stop, DroppingACallbackThatRunsWaitsForItAndOneMayDropItself) {
  StopSource source;
  std::latch started(1);
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto callback = std::make_unique<StopCallback>(source.get_token(), [&] {
    started.count_down();
    EXPECT_TRUE(testing::waitFor([&] { return release.load(); }, "the test's release of the running callback"));
    finished = true;
  });
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    source.request_stop();
    stopped = true;
  });
  EXPECT_TRUE(testing::waitFor([&] { return started.try_wait(); }, "the callback's run by the stop"));
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    callback.reset();  // waits for the running callback
    EXPECT_TRUE(finished);
    dropped = true;
  });
  release = true;
  testing::joinOnceDone(dropper, dropped, "the return of the drop of the running callback");
  testing::joinOnceDone(stopper, stopped, "the stop's return");

  StopSource other;
  std::unique_ptr<StopCallback> self;
  self = std::make_unique<StopCallback>(other.get_token(), [&] { self.reset(); });
  std::atomic<bool> selfStopped{false};
  std::thread selfStopper([&] {
    other.request_stop();
    selfStopped = true;
  });
  testing::joinOnceDone(selfStopper, selfStopped, "the stop of a callback that drops itself");
  EXPECT_EQ(self, nullptr);
}

}  // namespace
}  // namespace quillery
