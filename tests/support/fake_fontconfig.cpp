#include "support/fake_fontconfig.h"

#include <algorithm>

namespace quillery::testing {
namespace {

using namespace std::chrono_literals;

class Source final : public fonts::FontconfigSource {
 public:
  explicit Source(std::shared_ptr<FakeFontconfig::State> state) : state_(std::move(state)) {}

  bool begin() override {
    std::lock_guard lock(state_->mu);
    ++state_->begins;
    return false;
  }

  fonts::FontconfigList list(const fonts::ConfiguredFolders& folders, const StopToken& stop) override {
    FakeFontconfig::Answer answer;
    {
      std::lock_guard lock(state_->mu);
      const std::size_t at = std::min<std::size_t>(state_->lists, state_->script.size() - 1);
      answer = state_->script[at];
      ++state_->lists;
      state_->changed.notify_all();
    }
    if (!answer.folders.empty() && folders) folders(answer.folders);
    std::unique_lock lock(state_->mu);
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    if (answer.waitForTold) {
      state_->changed.wait_until(lock, giveUp, [&] { return state_->told; });
    }
    if (answer.stall) {
      // The token has no callback here: it is looked at every few
      // milliseconds, so that a stop never passed on fails the test
      // instead of hanging it.
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < giveUp) {
        state_->changed.wait_for(lock, 5ms);
      }
      if (stop.stop_requested()) ++state_->stops;
      state_->changed.notify_all();
      return {nullptr, "the scan was stopped"};
    }
    if (!answer.failed.empty()) return {nullptr, answer.failed};
    return {std::make_shared<const std::vector<std::string>>(answer.files), {}};
  }

 private:
  std::shared_ptr<FakeFontconfig::State> state_;
};

}  // namespace

FakeFontconfig::FakeFontconfig(std::vector<Answer> script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  if (state_->script.empty()) state_->script.push_back({});
}

std::function<std::unique_ptr<fonts::FontconfigSource>()> FakeFontconfig::factory() const {
  return [state = state_] { return std::make_unique<Source>(state); };
}

void FakeFontconfig::told() const {
  std::lock_guard lock(state_->mu);
  state_->told = true;
  state_->changed.notify_all();
}

int FakeFontconfig::lists() const {
  std::lock_guard lock(state_->mu);
  return state_->lists;
}

int FakeFontconfig::begins() const {
  std::lock_guard lock(state_->mu);
  return state_->begins;
}

int FakeFontconfig::stops() const {
  std::lock_guard lock(state_->mu);
  return state_->stops;
}

bool FakeFontconfig::waitStarted() const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, 60s, [&] { return state_->lists > 0; });
}

}  // namespace quillery::testing
