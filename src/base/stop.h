// A stop request shared between the code that asks for a stop and the code
// that serves until it comes: the part of std::stop_source, std::stop_token
// and std::stop_callback that the program uses, written out because Apple's
// C++ library offers those only as an experimental feature.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace quillery {

namespace stop_detail {
struct State {
  std::mutex mu;
  std::condition_variable done;  // a running callback has returned
  bool stopped = false;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::function<void()>> callbacks;  // in registration order
  std::uint64_t running = 0;                                  // the callback running now, 0 for none
  std::thread::id stopper;                                    // the thread that runs the callbacks
};
}  // namespace stop_detail

// Whether a stop was asked for; a default-made token is never stopped.
class StopToken {
 public:
  StopToken() = default;
  bool stop_requested() const;

 private:
  friend class StopSource;
  friend class StopCallback;
  explicit StopToken(std::shared_ptr<stop_detail::State> state) : state_(std::move(state)) {}
  std::shared_ptr<stop_detail::State> state_;
};

class StopSource {
 public:
  StopSource() : state_(std::make_shared<stop_detail::State>()) {}
  StopToken get_token() const { return StopToken(state_); }
  // Marks the stop and runs every registered callback on this thread, in the
  // order they were registered. True for the call that made the stop.
  bool request_stop();
  bool stop_requested() const;

 private:
  std::shared_ptr<stop_detail::State> state_;
};

// Runs `callback` once when the token's stop is asked for: at once, on this
// thread, when it was asked for already. The destructor deregisters it; when
// the callback runs on another thread just then, it waits until it returns.
class StopCallback {
 public:
  StopCallback(const StopToken& token, std::function<void()> callback);
  ~StopCallback();
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  std::shared_ptr<stop_detail::State> state_;
  std::uint64_t id_ = 0;  // 0 when it ran in the constructor or has no state
};

}  // namespace quillery
