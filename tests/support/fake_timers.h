// Timers whose time moves only when a test calls advance(): tasks run on the
// test's thread, in the order they fall due, so no test waits for real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "base/timers.h"

namespace quillery::testing {

class FakeTimers final : public Timers {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> task) override;

  // Moves the clock on by `step`, running every task that falls due, each at
  // its own moment (a task started by a task runs too if it falls due).
  void advance(std::chrono::milliseconds step);
  // Tasks started and not yet run.
  std::size_t pending() const;
  // Blocks until at least `count` tasks are pending (for code on another
  // thread that starts a timer and then waits), or fails the test at the
  // limit of support/wait.h.
  void waitForPending(std::size_t count) const;
  std::chrono::milliseconds now() const;

 private:
  struct Pending {
    std::chrono::milliseconds due;
    std::function<void()> task;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::chrono::milliseconds now_{0};
  std::vector<Pending> pending_;
};

}  // namespace quillery::testing
