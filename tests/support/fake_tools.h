// A ToolRunner for tests of the flows that start system tools: it starts
// nothing, records every call in order and answers runs from a script. Safe
// to call from several threads at once.
//
//   FakeTools tools;
//   tools.answer(ToolOutput{0, "42 /usr/bin/quillery-helper\n"}).answer(fail("could not start"));
//   ... run the flow with tools ...
//   EXPECT_THAT(tools.calls(), ElementsAre(ToolCall::run("/bin/ps", {"-p", "42"}, 5s), ...));
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/process.h"

namespace quillery::testing {

// One call the code under test made: a run with its deadline, or a detached
// start (no deadline).
struct ToolCall {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::chrono::milliseconds> deadline;
  Streams streams = Streams::kOutput;
  bool watched = false;  // started detached and watched for `deadline`

  static ToolCall run(std::string program, std::vector<std::string> args, std::chrono::milliseconds deadline,
                      Streams streams = Streams::kOutput);
  static ToolCall detached(std::string program, std::vector<std::string> args);
  static ToolCall watch(std::string program, std::vector<std::string> args, std::chrono::milliseconds wait);
  // Started to run on its own, watched or not.
  bool isDetached() const { return !deadline.has_value() || watched; }

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// Prints a call as `run /bin/ps ["-p", "42"] within 5000 ms` in test failures.
void PrintTo(const ToolCall& call, std::ostream* out);

class FakeTools final : public ToolRunner {
 public:
  FakeTools() = default;
  // The script to start with, answered in order.
  explicit FakeTools(std::vector<Expected<ToolOutput>> script);

  // Adds `answer` at the end of the script: the next run that finds all
  // earlier answers used gets it.
  FakeTools& answer(Expected<ToolOutput> answer);
  // What every run of `program` gets, outside the script: for tools that a
  // flow asks many times with one answer (defaults for each text).
  FakeTools& always(std::string program, Expected<ToolOutput> answer);
  // What every run gets once the script is used up. Without it such a run
  // fails with "no answer scripted for PROGRAM", which the code under test
  // sees as a tool that could not be started.
  FakeTools& otherwise(Expected<ToolOutput> answer);

  // Every call so far, runs and detached starts, in the order they came.
  std::vector<ToolCall> calls() const;
  // How many scripted answers no run has taken yet.
  std::size_t unused() const;

  using ToolRunner::run;
  Expected<ToolOutput> run(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds deadline, Streams streams) const override;
  void startDetached(const std::string& program, const std::vector<std::string>& args) const override;
  // Answered as a run is: a scripted status is the tool's end, status -1 a
  // tool still running when the wait is over, a failure one that could not
  // start.
  Expected<std::optional<int>> startWatched(const std::string& program, const std::vector<std::string>& args,
                                            std::chrono::milliseconds wait) const override;

 private:
  // Records `call` and gives the answer for a run of `program`.
  Expected<ToolOutput> answerFor(const std::string& program, ToolCall call) const;

  mutable std::mutex mutex_;
  mutable std::deque<Expected<ToolOutput>> script_;
  std::optional<Expected<ToolOutput>> otherwise_;
  std::map<std::string, Expected<ToolOutput>> always_;
  mutable std::vector<ToolCall> calls_;
};

}  // namespace quillery::testing
