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
#include "support/wait.h"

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
  // Blocks until a line starts with `prefix`, or fails the test at the
  // limit; gives all lines then.
  std::vector<std::string> waitFor(std::string_view prefix) const {
    std::unique_lock lock(state_->mutex);
    const bool came = state_->changed.wait_for(lock, kWaitLimit, [&] {
      return std::any_of(state_->lines.begin(), state_->lines.end(),
                         [&](const std::string& line) { return line.starts_with(prefix); });
    });
    if (!came) {
      ADD_FAILURE() << "no line starting \"" << prefix << "\" within " << kWaitLimit.count() << " s; "
                    << state_->lines.size() << " lines came";
    }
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
