// The second opening on a real X display: Xvfb, zenity and xdotool as a
// person's desktop would have them. The real program finds its background
// copy, shows the running dialog with zenity, and acts on the keys pressed.
// Skipped where zenity, Xvfb or xdotool is not installed.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/files.h"
#include "base/process.h"
#include "base/text.h"
#include "support/font_writer.h"
#include "support/program.h"

namespace quillery::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kZenity = "/usr/bin/zenity";
constexpr const char* kXdotool = "/usr/bin/xdotool";

// Only bounds a failing run: each wait ends as soon as what it waits for is there.
constexpr auto kPatience = 60s;

std::vector<std::string> argumentsOf(const std::string& pid) {
  const std::optional<std::string> cmdline = readSmallFile("/proc/" + pid + "/cmdline", 1 << 16);
  std::vector<std::string> args;
  if (!cmdline) return args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < cmdline->size(); ++i) {
    if ((*cmdline)[i] != '\0') continue;
    args.push_back(cmdline->substr(start, i - start));
    start = i + 1;
  }
  return args;
}

class SecondOpening : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {kXvfb, kZenity, kXdotool}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    // -displayfd: Xvfb picks a free display and writes its number once it
    // accepts clients. -noreset: an X server resets when its last client
    // leaves, and refuses connections while it does; a dialog that follows
    // the one just closed (no other client holds on meanwhile) then failed
    // with "cannot open display" on a loaded machine, which the program
    // takes as a dialog closed. A desktop's server always has clients.
    // -ardelay: no key repeats by themselves. On a loaded machine xdotool's
    // press and release of one key can come further apart than the usual
    // 660 ms, and the repeats then pressed Tab once more (another button
    // chosen) or Return on the dialog that came next.
    xvfb_ = std::make_unique<testing::Program>(
        kXvfb,
        std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1024x768x24",
                                 "-ardelay", "60000"},
        xhome_.path());
    const std::string number = testing::waitForFile(
        xhome_.path() + "/program-out", [](const std::string& out) { return out.find('\n') != std::string::npos; },
        kPatience);
    ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb gave no display";
    display_ = ":" + std::string(trimAsciiSpace(number));
  }
  void TearDown() override {
    if (xvfb_) {
      xvfb_->signal(SIGTERM);
      xvfb_->wait();
    }
  }

  std::map<std::string, std::string> desktop() const {
    return {{"DISPLAY", display_}, {"LANG", "C.UTF-8"}, {"NO_AT_BRIDGE", "1"}};
  }

  Expected<ToolOutput> xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"/usr/bin/env", "DISPLAY=" + display_, kXdotool};
    all.insert(all.end(), args.begin(), args.end());
    return systemTools().run(all.front(), {all.begin() + 1, all.end()}, 30s);
  }

  // The window titled "Quillery Helper" whose zenity was started with
  // `argument`, with zenity's arguments; nothing once `patience` passed.
  std::optional<std::pair<std::string, std::vector<std::string>>> dialogWith(
      const std::string& argument, std::chrono::seconds patience = kPatience) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      const Expected<ToolOutput> found = xdotool({"search", "--onlyvisible", "--name", "^Quillery Helper$"});
      for (std::string_view rest = found ? std::string_view(found->out) : ""; !rest.empty();) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string window(trimAsciiSpace(rest.substr(0, end)));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const Expected<ToolOutput> pid = xdotool({"getwindowpid", window});
        if (window.empty() || !pid || pid->status != 0) continue;
        std::vector<std::string> args = argumentsOf(std::string(trimAsciiSpace(pid->out)));
        if (std::find(args.begin(), args.end(), argument) != args.end()) return std::make_pair(window, args);
      }
      ::usleep(100'000);
    }
    return std::nullopt;
  }

  // Whether `program` has ended (a child not waited for yet stands as a zombie).
  static bool ended(const testing::Program& program) {
    const std::optional<std::string> stat = readSmallFile("/proc/" + std::to_string(program.pid()) + "/stat", 4096);
    const std::size_t end = stat ? stat->rfind(')') : std::string::npos;
    return end == std::string::npos || end + 2 >= stat->size() || (*stat)[end + 2] == 'Z';
  }

  // For a failure's message: whether `program` still runs, and the titles
  // of the windows shown.
  std::string stateOf(const testing::Program& program) const {
    std::string state = ended(program) ? "the opening has ended" : "the opening still runs";
    const Expected<ToolOutput> found = xdotool({"search", "--onlyvisible", "--name", "."});
    state += "; windows shown:";
    for (std::string_view rest = found ? std::string_view(found->out) : ""; !rest.empty();) {
      const std::size_t cut = std::min(rest.find('\n'), rest.size());
      const std::string window(trimAsciiSpace(rest.substr(0, cut)));
      rest.remove_prefix(std::min(cut + 1, rest.size()));
      const Expected<ToolOutput> name = xdotool({"getwindowname", window});
      if (!window.empty() && name) state += " \"" + std::string(trimAsciiSpace(name->out)) + "\"";
    }
    return state;
  }

  // Presses `keys` one after the other in `window` itself, which has the
  // focus: sent to it rather than to whatever holds the focus when they
  // come, so that none lands in the dialog that follows. False when the
  // window has gone.
  bool press(const std::string& window, const std::vector<std::string>& keys) const {
    const Expected<ToolOutput> focused = xdotool({"windowfocus", "--sync", window});
    if (!focused || focused->status != 0) return false;
    std::vector<std::string> args{"key", "--window", window, "--delay", "100"};
    args.insert(args.end(), keys.begin(), keys.end());
    const Expected<ToolOutput> pressed = xdotool(args);
    return pressed && pressed->status == 0;
  }

  testing::TempDir xhome_;
  testing::TempDir home_;
  std::unique_ptr<testing::Program> xvfb_;
  std::string display_;
};

TEST_F(SecondOpening, ShowsTheRunningDialogAndRemovesOnTheKeysPressed) {
  const std::string port = std::to_string(testing::freePort());
  const std::string log = home_.path() + "/.local/state/quillery-helper/quillery-helper.log";
  const std::string data = home_.path() + "/.local/share/quillery-helper";
  testing::Program copy({"--serve", "--port", port}, home_.path(), desktop());
  testing::waitForFile(log, [](const std::string& text) { return text.find("Listening on port") != std::string::npos; },
                       kPatience);
  ASSERT_TRUE(fs::exists(data + "/helper.pid"));

  // Remove… is the leftmost button, two steps back from the default. Should
  // the opening still end without asking (on loaded machines it did, its
  // dialog unable to reach an X server that was resetting), it is started
  // once more (the failure's message says what was seen).
  std::unique_ptr<testing::Program> opened;
  std::optional<std::pair<std::string, std::vector<std::string>>> question;
  for (int attempt = 0; attempt < 2 && !question; ++attempt) {
    opened = std::make_unique<testing::Program>(std::vector<std::string>{"--port", port}, home_.path(), desktop());
    const auto running = dialogWith("--ok-label=Open Fonts Page");
    ASSERT_TRUE(running) << "no running dialog appeared (" << stateOf(*opened)
                         << "); the opening said: " << opened->err();
    EXPECT_THAT(running->second,
                ::testing::IsSupersetOf({std::string("--question"), std::string("--extra-button=Remove…"),
                                         std::string("--cancel-label=Close"), std::string("--ok-label=Open Fonts Page")}));
    const Expected<ToolOutput> shown =
        systemTools().run("/usr/bin/env", {"DISPLAY=" + display_, "/usr/bin/xwininfo", "-id", running->first}, 30s);
    ASSERT_TRUE(shown);
    EXPECT_THAT(shown->out, ::testing::HasSubstr("Map State: IsViewable"));
    ASSERT_TRUE(press(running->first, {"shift+Tab", "shift+Tab", "Return"})) << "the running dialog went";
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!question && !ended(*opened) && std::chrono::steady_clock::now() < deadline) {
      question = dialogWith("--ok-label=Remove", 1s);
    }
    if (!question) {
      ASSERT_TRUE(ended(*opened)) << "no remove question appeared (" << stateOf(*opened)
                                  << "); the opening said: " << opened->err();
      std::cerr << "the keys for Remove… chose another button (" << stateOf(*opened)
                << "; the log: " << testing::slurp(log) << "): opened again\n";
      EXPECT_EQ(opened->wait(), 0);
    }
  }
  ASSERT_TRUE(question) << "twice the keys for Remove… chose another button";
  EXPECT_THAT(question->second, ::testing::Contains("--cancel-label=Cancel"));
  ASSERT_TRUE(press(question->first, {"Return"})) << "the remove question went before its key";

  // The removal stops the copy through its pid file, then says it is done.
  EXPECT_EQ(copy.wait(), 0);
  EXPECT_THAT(testing::slurp(log), ::testing::HasSubstr("Stopped."));
  const auto removed = dialogWith("--info");
  ASSERT_TRUE(removed) << "no message after the removal (" << stateOf(*opened) << "); the opening said: "
                        << opened->err();
  ASSERT_TRUE(press(removed->first, {"Return"}));
  EXPECT_EQ(opened->wait(), 0);
  EXPECT_FALSE(fs::exists(data));
}

}  // namespace
}  // namespace quillery::app
