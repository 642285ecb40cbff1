#include "base/timers.h"

#include <algorithm>

namespace quillery {

ThreadTimers::ThreadTimers() : thread_([this] { loop(); }) {}

ThreadTimers::~ThreadTimers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ThreadTimers::after(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    pending_.push_back({std::chrono::steady_clock::now() + delay, std::move(task)});
  }
  changed_.notify_all();
}

void ThreadTimers::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (pending_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto first = std::min_element(pending_.begin(), pending_.end(),
                                  [](const Pending& a, const Pending& b) { return a.due < b.due; });
    if (std::chrono::steady_clock::now() < first->due) {
      changed_.wait_until(lock, first->due);
      continue;  // an earlier task or the stop may have come meanwhile
    }
    std::function<void()> task = std::move(first->task);
    pending_.erase(first);
    // Outside the lock: the task may start another timer.
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace quillery
