#include "support/fake_timers.h"

#include <algorithm>

#include "support/wait.h"

namespace quillery::testing {

void FakeTimers::after(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    pending_.push_back({now_ + delay, std::move(task)});
  }
  added_.notify_all();
}

void FakeTimers::advance(std::chrono::milliseconds step) {
  std::unique_lock lock(mutex_);
  const std::chrono::milliseconds until = now_ + step;
  for (;;) {
    auto first = std::min_element(pending_.begin(), pending_.end(),
                                  [](const Pending& a, const Pending& b) { return a.due < b.due; });
    if (first == pending_.end() || first->due > until) break;
    now_ = std::max(now_, first->due);
    std::function<void()> task = std::move(first->task);
    pending_.erase(first);
    lock.unlock();
    task();
    lock.lock();
  }
  now_ = until;
}

std::size_t FakeTimers::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void FakeTimers::waitForPending(std::size_t count) const {
  std::unique_lock lock(mutex_);
  if (!added_.wait_for(lock, kWaitLimit, [&] { return pending_.size() >= count; })) {
    ADD_FAILURE() << pending_.size() << " timers pending, not " << count << ", after " << kWaitLimit.count() << " s";
  }
}

std::chrono::milliseconds FakeTimers::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

}  // namespace quillery::testing
