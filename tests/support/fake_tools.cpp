#include "support/fake_tools.h"

#include <utility>

namespace quillery::testing {

ToolCall ToolCall::run(std::string program, std::vector<std::string> args, std::chrono::milliseconds deadline,
                       Streams streams) {
  return ToolCall{std::move(program), std::move(args), deadline, streams};
}

ToolCall ToolCall::detached(std::string program, std::vector<std::string> args) {
  return ToolCall{std::move(program), std::move(args), std::nullopt};
}

ToolCall ToolCall::watch(std::string program, std::vector<std::string> args, std::chrono::milliseconds wait) {
  return ToolCall{std::move(program), std::move(args), wait, Streams::kOutput, true};
}

void PrintTo(const ToolCall& call, std::ostream* out) {
  *out << (call.watched ? "watched " : call.isDetached() ? "detached " : "run ") << call.program << " [";
  for (std::size_t i = 0; i < call.args.size(); ++i) *out << (i > 0 ? ", \"" : "\"") << call.args[i] << '"';
  *out << ']';
  if (call.deadline) *out << " within " << call.deadline->count() << " ms";
  if (call.streams == Streams::kBoth) *out << " with errors";
}

FakeTools::FakeTools(std::vector<Expected<ToolOutput>> script)
    : script_(std::make_move_iterator(script.begin()), std::make_move_iterator(script.end())) {}

FakeTools& FakeTools::answer(Expected<ToolOutput> answer) {
  const std::lock_guard lock(mutex_);
  script_.push_back(std::move(answer));
  return *this;
}

FakeTools& FakeTools::always(std::string program, Expected<ToolOutput> answer) {
  const std::lock_guard lock(mutex_);
  always_.insert_or_assign(std::move(program), std::move(answer));
  return *this;
}

FakeTools& FakeTools::otherwise(Expected<ToolOutput> answer) {
  const std::lock_guard lock(mutex_);
  otherwise_ = std::move(answer);
  return *this;
}

std::vector<ToolCall> FakeTools::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeTools::unused() const {
  const std::lock_guard lock(mutex_);
  return script_.size();
}

Expected<std::optional<int>> FakeTools::startWatched(const std::string& program, const std::vector<std::string>& args,
                                                     std::chrono::milliseconds wait) const {
  Expected<ToolOutput> end = answerFor(program, ToolCall::watch(program, args, wait));
  if (!end) return fail(end.error());
  if (end->status == -1) return std::optional<int>();
  return std::optional<int>(end->status);
}

Expected<ToolOutput> FakeTools::run(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds deadline, Streams streams) const {
  return answerFor(program, ToolCall::run(program, args, deadline, streams));
}

Expected<ToolOutput> FakeTools::answerFor(const std::string& program, ToolCall call) const {
  const std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  if (auto standing = always_.find(program); standing != always_.end()) return standing->second;
  if (script_.empty()) return otherwise_ ? *otherwise_ : fail("no answer scripted for " + program);
  Expected<ToolOutput> next = std::move(script_.front());
  script_.pop_front();
  return next;
}

void FakeTools::startDetached(const std::string& program, const std::vector<std::string>& args) const {
  const std::lock_guard lock(mutex_);
  calls_.push_back(ToolCall::detached(program, args));
}

}  // namespace quillery::testing
