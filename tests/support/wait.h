// Waits for what another thread or process does, each with a limit, so
// that a fault fails the test with a message instead of hanging it until
// ctest's own limit.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

namespace quillery::testing {

// Far beyond what a passing run takes, even under the sanitizers on a slow
// machine of two cores: the limit only ends a failing test.
inline constexpr std::chrono::seconds kWaitLimit{30};

// Checks `done` every few milliseconds until it holds or `limit` passes.
// The failure says that `what` never came.
::testing::AssertionResult waitFor(const std::function<bool()>& done, std::string_view what,
                                   std::chrono::milliseconds limit = kWaitLimit);

// Joins `thread` once `done` holds. A thread still running at the limit is
// stuck for good and can be neither ended nor joined: the test fails, saying
// that `what` never came, and the process ends instead of hanging.
void joinOnceDone(std::thread& thread, const std::atomic<bool>& done, std::string_view what);

}  // namespace quillery::testing
