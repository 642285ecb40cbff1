// A logger for tests that keeps every message, with a wait for the one a
// test expects from another thread.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"

namespace quillery::testing {

class LogLines {
 public:
  // Copies of the logger share the lines; the logger may outlive this.
  app::Logger logger() const {
    return app::Logger{[state = state_](std::string_view message) {
      {
        std::lock_guard lock(state->mutex);
        state->lines.emplace_back(message);
      }
      state->changed.notify_all();
    }};
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }
  // Blocks until a line starts with `prefix`; gives all lines then.
  std::vector<std::string> waitFor(std::string_view prefix) const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] {
      return std::any_of(state_->lines.begin(), state_->lines.end(),
                         [&](const std::string& line) { return line.starts_with(prefix); });
    });
    return state_->lines;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quillery::testing
