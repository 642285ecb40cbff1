#include "support/wait.h"

#include <cstdlib>
#include <thread>

namespace quillery::testing {

::testing::AssertionResult waitFor(const std::function<bool()>& done, std::string_view what,
                                   std::chrono::milliseconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) {
      return ::testing::AssertionFailure() << what << ": not within " << limit.count() / 1000 << " s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ::testing::AssertionSuccess();
}

void joinOnceDone(std::thread& thread, const std::atomic<bool>& done, std::string_view what) {
  const ::testing::AssertionResult ended = waitFor([&] { return done.load(); }, what);
  if (!ended) {
    ADD_FAILURE() << ended.message();
    std::abort();
  }
  thread.join();
}

}  // namespace quillery::testing
