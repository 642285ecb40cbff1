// Signals delivered to a callback on a thread instead of their default
// effect. The handler only writes the signal's number into a pipe; one
// dispatching thread reads it and runs the callback, where locks and
// allocation are allowed.
#pragma once

#include <functional>

namespace quillery::app {

class SignalWatch {
 public:
  // From now on `signal` runs `onSignal` (on the dispatching thread, one
  // call at a time over all watches). One watch per signal at a time.
  SignalWatch(int signal, std::function<void()> onSignal);
  // Gives the signal its default effect back. No callback of this watch runs
  // once the destructor has returned.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  int signal_;
};

}  // namespace quillery::app
