// One-shot timers. Code that waits for time to pass takes a `Timers`, so that
// tests can hand a fake whose time moves only when the test says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillery {

class Timers {
 public:
  virtual ~Timers() = default;
  // Runs `task` once, `delay` from now, on a thread that is not the caller's.
  // Never runs it inside this call, so a caller may hold its own lock here.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// Real timers on one thread of their own. Tasks run one after another, in
// the order they fall due. Destroying the timers drops the tasks that have
// not run yet and waits for a running one to end.
class ThreadTimers final : public Timers {
 public:
  ThreadTimers();
  ~ThreadTimers() override;
  ThreadTimers(const ThreadTimers&) = delete;
  ThreadTimers& operator=(const ThreadTimers&) = delete;

  void after(std::chrono::milliseconds delay, std::function<void()> task) override;

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::function<void()> task;
  };
  void loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Pending> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quillery
