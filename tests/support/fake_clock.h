// A Clock for tests of code that waits: its time stands still until the code
// sleeps, and every sleep moves it on at once and is recorded.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace quillery::testing {

class FakeClock final : public Clock {
 public:
  TimePoint now() const override {
    const std::lock_guard lock(mutex_);
    return now_;
  }
  void sleepFor(std::chrono::milliseconds pause) const override {
    const std::lock_guard lock(mutex_);
    now_ += pause;
    sleeps_.push_back(pause);
  }
  // Moves time on without a sleep (a call that took this long).
  void pass(std::chrono::milliseconds span) const {
    const std::lock_guard lock(mutex_);
    now_ += span;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    const std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  mutable TimePoint now_{};
  mutable std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace quillery::testing
