#include "base/stop.h"

namespace quillery {

bool StopToken::stop_requested() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->stopped;
}

bool StopSource::stop_requested() const { return StopToken(state_).stop_requested(); }

bool StopSource::request_stop() {
  stop_detail::State& state = *state_;
  std::unique_lock lock(state.mu);
  if (state.stopped) return false;
  state.stopped = true;
  state.stopper = std::this_thread::get_id();
  // One at a time and unlocked while it runs, so that a callback may make or
  // drop other callbacks of the same source.
  while (!state.callbacks.empty()) {
    auto first = state.callbacks.begin();
    const std::uint64_t id = first->first;
    std::function<void()> callback = std::move(first->second);
    state.callbacks.erase(first);
    state.running = id;
    lock.unlock();
    callback();
    lock.lock();
    state.running = 0;
    state.done.notify_all();
  }
  return true;
}

StopCallback::StopCallback(const StopToken& token, std::function<void()> callback) : state_(token.state_) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->stopped) {
      id_ = ++state_->next;
      state_->callbacks.emplace(id_, std::move(callback));
      return;
    }
  }
  callback();
}

StopCallback::~StopCallback() {
  if (id_ == 0) return;
  std::unique_lock lock(state_->mu);
  if (state_->callbacks.erase(id_) > 0) return;
  // Taken by request_stop: running now, or run already. A callback that
  // drops itself while it runs must not wait for itself.
  if (state_->stopper == std::this_thread::get_id()) return;
  state_->done.wait(lock, [&] { return state_->running != id_; });
}

}  // namespace quillery
