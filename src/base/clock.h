// Time for code that waits: the program uses the system's clock, tests a fake
// one whose sleeps move its time on at once, so no test waits or depends on
// how fast the machine is.
#pragma once

#include <chrono>

namespace quillery {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual void sleepFor(std::chrono::milliseconds pause) const = 0;
};

// The steady clock and this thread's sleep.
const Clock& systemClock();

}  // namespace quillery
