// A FontconfigSource for tests: it starts nothing, answers every list from a
// script whose last answer repeats, tells the answer's folders first, and
// counts the lists begun and asked for and the stops seen. The sources made by
// factory() share one script, as the lister processes of a program would.
//
//   testing::FakeFontconfig fontconfig({Answer::listing({mine})});
//   app.fontconfig = fontconfig.factory();
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fonts/fontconfig.h"

namespace quillery::testing {

class FakeFontconfig {
 public:
  struct Answer {
    std::vector<std::string> files;  // the list, given sorted; with `failed`, none
    std::string failed;
    std::vector<std::string> folders;  // told before the answer
    // Before answering, waits until the code under test has said (through
    // told()) that it saw what the folders hold, for at most a minute.
    bool waitForTold = false;
    // Lists until the stop comes, for at most a minute, and fails.
    bool stall = false;

    static Answer listing(std::vector<std::string> files, std::vector<std::string> folders = {},
                          bool waitForTold = false) {
      Answer answer;
      answer.files = std::move(files);
      answer.folders = std::move(folders);
      answer.waitForTold = waitForTold;
      return answer;
    }
    static Answer failing(std::string why) {
      Answer answer;
      answer.failed = std::move(why);
      return answer;
    }
    static Answer stalling() {
      Answer answer;
      answer.stall = true;
      return answer;
    }
  };

  explicit FakeFontconfig(std::vector<Answer> script);

  std::function<std::unique_ptr<fonts::FontconfigSource>()> factory() const;
  std::unique_ptr<fonts::FontconfigSource> source() const { return factory()(); }

  void told() const;  // for an answer that waits for it
  int begins() const;  // lists asked for ahead (begin)
  int lists() const;
  int stops() const;  // stalled lists that ended at their stop
  bool waitStarted() const;  // for the first list, at most a minute

  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<Answer> script;
    int begins = 0;
    int lists = 0;
    int stops = 0;
    bool told = false;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillery::testing
