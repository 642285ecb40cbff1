#include "app/setup.h"

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/linux/autostart.h"
#include "app/desktop.h"
#include "app/linux/dialogs.h"
#include "app/log.h"
#include "app/macos/desktop_macos.h"
#include "app/texts.h"
#include "support/fake_clock.h"
#include "support/fake_tools.h"
#include "support/font_writer.h"
#include "support/program.h"

namespace quillery::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeTools;
using testing::ToolCall;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

constexpr const char* kOsascript = "/usr/bin/osascript";

helper::Hello helloOf(std::string kind, std::string version) {
  helper::Hello hello;
  hello.App = "quillery-helper";
  hello.Kind = std::move(kind);
  hello.Version = std::move(version);
  return hello;
}

// The dialogs a run showed: message and labels of every osascript call.
struct Shown {
  std::string message;
  std::vector<std::string> buttons;
  friend bool operator==(const Shown&, const Shown&) = default;
};
void PrintTo(const Shown& shown, std::ostream* out) {
  *out << ::testing::PrintToString(shown.message) << " " << ::testing::PrintToString(shown.buttons);
}

std::string en(std::string_view key) { return std::string(textOf(key, "en")); }

// An opened app in a temporary home with fake tools, clock and reach, in
// English; every dialog answer is scripted with `press`.
class Flows : public ::testing::Test {
 protected:
  Flows() {
    app_.site = "https://quillery.app";
    app_.ports = {36687, 36688, 36689};
    app_.env.Home = home_.path();
    app_.data = home_.path() + "/Library/Application Support/Quillery Helper";
    fs::create_directories(app_.data);
    app_.tools = &tools_;
    app_.clock = &clock_;
    app_.log.sink = [this](std::string_view line) { logged_.emplace_back(line); };
    tools_.always("/usr/bin/defaults", ToolOutput{0, "(\n    \"en-GB\"\n)\n"});
    reach_.hello = [this](int port, std::chrono::milliseconds limit) -> std::optional<helper::Hello> {
      probed_.push_back(port);
      if (answers_.empty()) {
        clock_.pass(limit);
        return std::nullopt;
      }
      std::optional<helper::Hello> next = answers_.front();
      if (answers_.size() > 1) answers_.erase(answers_.begin());
      return next;
    };
    reach_.helloOverTLS = [this](int port, const X509* leaf,
                                 std::chrono::milliseconds) -> std::optional<helper::Hello> {
      EXPECT_EQ(leaf, certificate_ ? certificate_->leaf.get() : nullptr);
      tlsProbed_.push_back(port);
      if (port == tlsPort_) return helloOf("app", "0.1.3");
      return std::nullopt;
    };
    reach_.certificate = [this](const App&) { return certificate_; };
    reach_.trustNew = [this](const App&) -> Expected<void> {
      ++trusts_;
      if (!trustError_.empty()) return fail(trustError_);
      certificate_ = fakeCertificate();
      return {};
    };
    reach_.signal = [this](const App&, int signal) { signals_.push_back(signal); };
    reach_.stop = [this](const App&) { ++stops_; };
  }

  static TlsCertificateRef fakeCertificate() {
    auto made = std::make_shared<TlsCertificate>();
    made->leaf = X509Ref(X509_new(), X509_free);
    return made;
  }

  // The next dialog ends with `label` pressed; an empty label is Escape.
  void press(const std::string& label) {
    tools_.answer(label.empty() ? ToolOutput{1, "execution error: User canceled. (-128)"}
                                : ToolOutput{0, label + "\n"});
  }

  std::vector<Shown> shown() const {
    std::vector<Shown> dialogs;
    for (const ToolCall& call : tools_.calls()) {
      if (call.program != kOsascript) continue;
      dialogs.push_back({call.args.at(8), {call.args.begin() + 10, call.args.end()}});
    }
    return dialogs;
  }
  std::vector<ToolCall> opened() const {
    std::vector<ToolCall> starts;
    for (const ToolCall& call : tools_.calls()) {
      if (call.isDetached()) starts.push_back(call);
    }
    return starts;
  }

  std::string marker() const { return app_.data + "/https-declined"; }

  testing::TempDir home_;
  FakeTools tools_;
  FakeClock clock_;
  App app_;
  Reach reach_;
  std::vector<std::string> logged_;
  std::vector<std::optional<helper::Hello>> answers_;
  std::vector<int> probed_;
  std::vector<int> tlsProbed_;
  int tlsPort_ = 0;
  TlsCertificateRef certificate_;
  int trusts_ = 0;
  std::string trustError_;
  std::vector<int> signals_;
  int stops_ = 0;
};

TEST_F(Flows, InApplicationsComparesWholeFolderNamesExactly) {
  const std::string home = home_.path();
  EXPECT_TRUE(inApplications(app_, "/Applications/Quillery Helper.app"));
  EXPECT_TRUE(inApplications(app_, home + "/Applications/Quillery Helper.app"));
  EXPECT_TRUE(inApplications(app_, "/Applications/Tools/Quillery Helper.app"));
  EXPECT_FALSE(inApplications(app_, "/Applications Old/Quillery Helper.app"));
  EXPECT_FALSE(inApplications(app_, "/applications/Quillery Helper.app"));
  EXPECT_FALSE(inApplications(app_, home + "/ApplicationsX/Quillery Helper.app"));
  EXPECT_FALSE(inApplications(app_, "/Users/other/Applications/Quillery Helper.app"));
  app_.env.Home.clear();
  EXPECT_FALSE(inApplications(app_, "/Applications"));
  EXPECT_FALSE(inApplications(app_, "Applications/Quillery Helper.app"));
}

TEST_F(Flows, NotNowWritesTheMarkerAndTheQuestionIsNotAskedAgain) {
  press("Not Now");
  setUpCertificate(app_, reach_);
  EXPECT_THAT(shown(), ElementsAre(Shown{en("https"), {"Not Now", "Continue"}}));
  EXPECT_THAT(tools_.calls().back().args.at(5), ::testing::HasSubstr("default button 2 cancel button 1 with"));
  struct stat status {};
  ASSERT_EQ(::stat(marker().c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_THAT(logged_, ElementsAre("No HTTPS certificate (Not Now): Safari opens a small window to read the fonts."));

  setUpCertificate(app_, reach_);
  EXPECT_EQ(shown().size(), 1u);
  EXPECT_EQ(logged_.size(), 1u);
  EXPECT_EQ(trusts_, 0);
}

TEST_F(Flows, TheCertificateQuestionsOutcomes) {
  struct Case {
    std::string pressed;
    std::string trustError;
    bool marker;
    std::string logged;
  };
  const Case cases[] = {
      {"", "", true, "No HTTPS certificate (Not Now): Safari opens a small window to read the fonts."},
      {"Continue", "", false, "The Mac trusts the HTTPS certificate: Safari reads the helper directly."},
      {"Continue", "the password was refused", false,
       "macOS did not trust the HTTPS certificate (the password was refused): Safari opens a small window to read "
       "the fonts."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pressed + "/" + c.trustError);
    fs::remove(marker());
    logged_.clear();
    certificate_.reset();
    trustError_ = c.trustError;
    press(c.pressed);
    setUpCertificate(app_, reach_);
    EXPECT_EQ(fs::exists(marker()), c.marker);
    EXPECT_THAT(logged_, ElementsAre(c.logged));
  }
  EXPECT_EQ(trusts_, 2);

  // A certificate in use: nothing is asked.
  const std::size_t before = tools_.calls().size();
  certificate_ = fakeCertificate();
  fs::remove(marker());
  setUpCertificate(app_, reach_);
  EXPECT_EQ(tools_.calls().size(), before);
}

TEST_F(Flows, SetUpOutsideApplicationsTellsToMoveAndStops) {
  press("OK");
  const SetUpOutcome done = setUp(app_, reach_, "/Users/ada/Downloads/Quillery Helper.app");
  EXPECT_TRUE(done.stopped);
  EXPECT_FALSE(done.registered);
  EXPECT_THAT(shown(), ElementsAre(Shown{en("move"), {"OK"}}));

  const std::size_t before = tools_.calls().size();
  const SetUpOutcome bare = setUp(app_, reach_, "");
  EXPECT_FALSE(bare.stopped || bare.registered || bare.error);
  EXPECT_EQ(tools_.calls().size(), before);
}

TEST_F(Flows, RemoveThenCancelChangesNothing) {
  std::ofstream(app_.data + "/helper.pid") << "1\n";
  press("Cancel");
  removeAsked(app_, reach_);
  EXPECT_THAT(shown(), ElementsAre(Shown{en("removeAsk"), {"Cancel", "Remove"}}));
  EXPECT_TRUE(fs::exists(app_.data + "/helper.pid"));
  for (const ToolCall& call : tools_.calls()) {
    EXPECT_THAT(call.program, ::testing::AnyOf("/usr/bin/defaults", kOsascript));
  }
  EXPECT_TRUE(logged_.empty());
}

TEST_F(Flows, RemoveRunsTheUninstallAndAlwaysSaysRemoved) {
  std::ofstream(marker()) << "";
  fs::create_directories(home_.path() + "/Library/LaunchAgents");
  std::ofstream(home_.path() + "/Library/LaunchAgents/app.quillery.helper.plist") << "<plist/>";
  press("Remove");
  press("OK");
  removeAsked(app_, reach_);
  EXPECT_THAT(shown(), ElementsAre(Shown{en("removeAsk"), {"Cancel", "Remove"}}, Shown{en("removed"), {"OK"}}));
  EXPECT_FALSE(fs::exists(app_.data));
  EXPECT_FALSE(fs::exists(home_.path() + "/Library/LaunchAgents/app.quillery.helper.plist"));
  EXPECT_TRUE(logged_.empty());

  // A data folder that cannot go: the failure is logged and "removed" told all the same.
  fs::create_directories(home_.path() + "/blocked");
  std::ofstream(home_.path() + "/blocked/file") << "x";
  app_.data = home_.path() + "/blocked/file/Quillery Helper";
  press("Remove");
  press("OK");
  removeAsked(app_, reach_);
  EXPECT_EQ(shown().size(), 4u);
  EXPECT_EQ(shown().back(), (Shown{en("removed"), {"OK"}}));
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_THAT(logged_[0], ::testing::StartsWith("Could not take everything away: could not remove "));
}

TEST_F(Flows, WaitForHelperWaitsOnAnOlderCopyAndStopsAtOnceOnAnotherKind) {
  answers_ = {helloOf("app", "0.1.2")};
  EXPECT_FALSE(waitForHelper(app_, reach_, app_.ports, 20s));
  EXPECT_GE(clock_.sleeps().size(), 60u);  // 20 s in pauses of 300 ms
  for (auto pause : clock_.sleeps()) EXPECT_EQ(pause, 300ms);
  EXPECT_EQ(probed_, std::vector<int>(probed_.size(), 36687));  // the first port answers, later ones are not asked

  const std::size_t slept = clock_.sleeps().size();
  answers_ = {helloOf("", "2.0.0")};
  EXPECT_TRUE(waitForHelper(app_, reach_, app_.ports, 20s));
  EXPECT_EQ(clock_.sleeps().size(), slept);

  answers_ = {std::nullopt, helloOf("app", "0.1.2"), helloOf("app", "0.1.3")};
  EXPECT_TRUE(waitForHelper(app_, reach_, app_.ports, 20s));

  // Nobody answers: every port is asked, each probe taking its 1.5 s.
  probed_.clear();
  answers_.clear();
  const std::vector<int> two{36687, 36688};
  EXPECT_FALSE(waitForHelper(app_, reach_, two, 4s));
  EXPECT_EQ(probed_, (std::vector<int>{36687, 36688, 36687, 36688}));
}

TEST_F(Flows, WhileRunningSignalsOnlyWhenNoHttpsPortAnswersWithTheCertificate) {
  certificate_ = fakeCertificate();
  tlsPort_ = 36691;
  press("Close");
  whileRunning(app_, reach_, "https://quillery.app/app/fonts/");
  EXPECT_TRUE(signals_.empty());
  EXPECT_EQ(tlsProbed_, (std::vector<int>{36690, 36691}));
  EXPECT_THAT(shown(), ElementsAre(Shown{en("running"), {"Remove\u2026", "Close", "Open Fonts Page"}}));
  EXPECT_TRUE(opened().empty());

  tlsPort_ = 0;
  tlsProbed_.clear();
  press("Open Fonts Page");
  whileRunning(app_, reach_, "https://quillery.app/app/fonts/");
  EXPECT_THAT(signals_, ElementsAre(SIGUSR1));
  EXPECT_EQ(tlsProbed_, (std::vector<int>{36690, 36691, 36692}));
  EXPECT_THAT(opened(), ElementsAre(::testing::Field(&ToolCall::args, ElementsAre("https://quillery.app/app/fonts/"))));
}

TEST_F(Flows, WithoutACertificateTheRunningDialogOffersSafariSetUp) {
  std::ofstream(marker()) << "";
  press("Set Up Safari\u2026");
  tlsPort_ = 36690;  // the copy answers with the new certificate once signalled
  whileRunning(app_, reach_, "https://quillery.app/app/fonts/");
  EXPECT_THAT(shown(), ElementsAre(Shown{en("running") + "\n\n" + en("safariNotSet"),
                                         {"Remove\u2026", "Close", "Set Up Safari\u2026"}}));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(trusts_, 1);
  EXPECT_THAT(signals_, ElementsAre(SIGUSR1));
  EXPECT_EQ(opened().size(), 1u);
  EXPECT_TRUE(logged_.empty());
}

TEST_F(Flows, SetUpSafariFailureAndACopyThatDoesNotTakeTheNewCertificate) {
  std::ofstream(marker()) << "";
  trustError_ = "refused";
  press("OK");
  EXPECT_FALSE(setUpSafari(app_, reach_));
  EXPECT_FALSE(fs::exists(marker()));  // a failed attempt leaves it removed
  EXPECT_THAT(shown(), ElementsAre(Shown{en("safariFailed"), {"OK"}}));
  EXPECT_THAT(logged_, ElementsAre("macOS did not trust the HTTPS certificate: refused"));
  EXPECT_TRUE(signals_.empty());

  trustError_.clear();
  logged_.clear();
  EXPECT_TRUE(setUpSafari(app_, reach_));
  EXPECT_THAT(signals_, ElementsAre(SIGUSR1));
  EXPECT_EQ(clock_.sleeps().size(), 20u);  // 5 s in pauses of 250 ms
  EXPECT_THAT(logged_, ElementsAre("The app running did not answer over HTTPS with the new certificate yet: it "
                                   "does from its next start at the latest."));
}

// On a Linux desktop the installed program writes its autostart entry,
// starts the background copy, waits for it and opens the Fonts page: no
// dialog, no certificate, no launchd.
TEST_F(Flows, OnLinuxTheInstalledProgramRegistersAutostartAndHandsOver) {
  app_.env.OS = "linux";
  tools_.always("/usr/bin/xdg-open", ToolOutput{0, ""});
  app_.data = dataDir(app_.env);
  app_.ports = {36700};
  const std::string program = "/usr/bin/quillery-helper";
  answers_ = {std::nullopt, helloOf("app", "0.1.3")};  // none before the start, then the copy
  EXPECT_EQ(defaultFlowWith(app_, reach_, program, true), 0);

  EXPECT_THAT(tools_.calls(), ElementsAre(ToolCall::detached(program, {"--serve", "--port", "36700"}),
                                          ToolCall::watch("/usr/bin/xdg-open", {"https://quillery.app/app/fonts/"}, 5s)));
  EXPECT_EQ(testing::slurp(home_.path() + "/.config/autostart/app.quillery.helper.desktop"),
            autostartText(*execLine(program, {"--serve", "--port", "36700"})));
  EXPECT_EQ(probed_, (std::vector<int>{36700, 36700}));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(trusts_, 0);
  const std::string log = testing::slurp(logPath(app_.env));
  EXPECT_THAT(log, ::testing::EndsWith(" Added an autostart entry: it starts at each login.\n"));

  // Started from outside the program folders: nothing is set up (the flow
  // then serves from this process).
  const SetUpOutcome bare = setUp(app_, reach_, "");
  EXPECT_FALSE(bare.stopped || bare.registered || bare.error);
  EXPECT_EQ(tools_.calls().size(), 2u);
}

// On a Linux desktop the running dialog is zenity's, worded for Linux in the
// language of the locale; its answers act as on a Mac.
TEST_F(Flows, OnLinuxTheRunningDialogIsZenitysInTheLocalesLanguage) {
  app_.env.OS = "linux";
  tools_.always("/usr/bin/xdg-open", ToolOutput{0, ""});
  app_.env.Vars = {{"LANG", "es_ES.UTF-8"}};
  app_.data = dataDir(app_.env);
  const auto es = [](std::string_view key) { return std::string(linuxTextOf(key, "es")); };
  const std::vector<std::string> buttons{es("remove"), es("close"), es("openPage")};
  const auto zenityShown = [&] {
    std::vector<std::vector<std::string>> shown;
    for (const ToolCall& call : tools_.calls()) {
      if (call.program == "/usr/bin/zenity") shown.push_back(call.args);
    }
    return shown;
  };

  // Return: the default button, Open Fonts Page.
  tools_.answer(ToolOutput{0, ""});
  whileRunning(app_, reach_, "https://quillery.app/app/fonts/");
  EXPECT_THAT(zenityShown(), ElementsAre(zenityArguments(es("running"), 1, buttons)));
  EXPECT_EQ(opened().back(), ToolCall::watch("/usr/bin/xdg-open", {"https://quillery.app/app/fonts/"}, 5s));
  EXPECT_TRUE(signals_.empty());
  EXPECT_EQ(trusts_, 0);

  // The person turned the autostart entry off: the dialog says so. Remove…,
  // then Remove, then the message after it.
  fs::create_directories(home_.path() + "/.config/autostart");
  std::ofstream(home_.path() + "/.config/autostart/app.quillery.helper.desktop")
      << "[Desktop Entry]\nExec=/usr/bin/quillery-helper --serve\nX-GNOME-Autostart-enabled=false\n";
  tools_.answer(ToolOutput{1, es("remove") + "\n"}).answer(ToolOutput{0, ""}).answer(ToolOutput{0, ""});
  whileRunning(app_, reach_, "https://quillery.app/app/fonts/");
  EXPECT_THAT(zenityShown(),
              ElementsAre(::testing::_, zenityArguments(es("running") + "\n\n" + es("notAtLogin"), 1, buttons),
                          zenityArguments(es("removeAsk"), 0, {es("cancel"), es("removeNow")}),
                          zenityArguments(es("removed"), -1, {es("ok")})));
  EXPECT_FALSE(fs::exists(home_.path() + "/.config/autostart/app.quillery.helper.desktop"));
  EXPECT_FALSE(fs::exists(app_.data));
  EXPECT_EQ(opened().size(), 1u);
}

TEST_F(Flows, OnLinuxWithNoDialogToolANotificationSaysItAndThePageOpens) {
  app_.env.OS = "linux";
  app_.data = dataDir(app_.env);
  tools_.always("/usr/bin/xdg-open", ToolOutput{-1, ""});  // a browser in front, still open
  tools_.otherwise(fail("could not start"));
  whileRunning(app_, reach_, "https://quillery.app/app/fonts/");
  std::vector<std::string> programs;
  for (const ToolCall& call : tools_.calls()) programs.push_back(call.program);
  EXPECT_THAT(programs, ElementsAre("/usr/bin/zenity", "/usr/bin/kdialog", "/usr/bin/notify-send",
                                    "/usr/bin/xdg-open"));
  EXPECT_EQ(tools_.calls()[2].args.back(), std::string(linuxTextOf("running", "en")));
  EXPECT_EQ(tools_.calls()[3].args, std::vector<std::string>{"https://quillery.app/app/fonts/"});
}

// No browser: the address is logged and shown, in a dialog where one can
// be shown, else in a notification.
TEST_F(Flows, OnLinuxAPageThatCannotBeOpenedShowsAndLogsItsAddress) {
  app_.env.OS = "linux";
  app_.data = dataDir(app_.env);
  const std::string page = "https://quillery.app/app/fonts/";
  const std::string told = "The Fonts page could not be opened in a browser. Open this address in your browser: " + page;
  struct Case {
    Expected<ToolOutput> opener;
    std::string why;
  };
  const Case cases[] = {
      {ToolOutput{3, ""}, "xdg-open ended with status 3"},
      {fail("could not start /usr/bin/xdg-open"), "could not start /usr/bin/xdg-open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FakeTools tools;
    tools.answer(c.opener).answer(ToolOutput{0, ""});
    app_.tools = &tools;
    logged_.clear();
    desktopFor(app_.env).openURL(app_, page);
    EXPECT_THAT(logged_, ElementsAre("The Fonts page could not be opened in a browser (" + c.why +
                                     "): its address is " + page + "."));
    ASSERT_EQ(tools.calls().size(), 2u);
    EXPECT_EQ(tools.calls()[1], ToolCall::run("/usr/bin/zenity", zenityArguments(told, -1, {"OK"}), 24h));
  }
  // Neither a browser nor a dialog tool: a notification.
  FakeTools bare;
  bare.answer(ToolOutput{4, ""}).otherwise(fail("could not start"));
  app_.tools = &bare;
  desktopFor(app_.env).openURL(app_, page);
  ASSERT_EQ(bare.calls().size(), 4u);
  EXPECT_EQ(bare.calls()[3].program, "/usr/bin/notify-send");
  EXPECT_EQ(bare.calls()[3].args.back(), told);
}

TEST(OlderVersion, NumberByNumber) {
  EXPECT_TRUE(olderVersion("0.1.2", "0.1.3"));
  EXPECT_TRUE(olderVersion("0.1", "0.1.3"));
  EXPECT_TRUE(olderVersion("0.9.9", "0.10.0"));
  EXPECT_FALSE(olderVersion("0.1.3", "0.1.3"));
  EXPECT_FALSE(olderVersion("0.2.0", "0.1.3"));
  EXPECT_FALSE(olderVersion("0.1.x", "0.1.3"));
  EXPECT_FALSE(olderVersion("", "0.1.3"));
}

// An upgrade: the older copy answering is stopped as the uninstall stops it,
// and the set-up starts this version's, which the flow then waits for.
TEST_F(Flows, AnOlderCopyIsStoppedAndThisVersionTakesOver) {
  app_.env.OS = "linux";
  tools_.always("/usr/bin/xdg-open", ToolOutput{0, ""});
  app_.data = dataDir(app_.env);
  app_.ports = {36700};
  helper::Hello older = helloOf("app", "0.1.2");
  older.Port = 36700;
  answers_ = {older, older, helloOf("app", "0.1.3")};
  EXPECT_EQ(defaultFlowWith(app_, reach_, "/usr/bin/quillery-helper", true), 0);
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(opened().front(), ToolCall::detached("/usr/bin/quillery-helper", {"--serve", "--port", "36700"}));
  EXPECT_EQ(opened().back(), ToolCall::watch("/usr/bin/xdg-open", {"https://quillery.app/app/fonts/"}, 5s));
  EXPECT_THAT(testing::slurp(logPath(app_.env)),
              ::testing::HasSubstr(" Quillery Helper 0.1.2 runs (port 36700): it is stopped, and this version "
                                   "(0.1.3) takes over.\n"));

  // The same version: the running dialog, nothing stopped. A newer one is
  // not stopped either.
  answers_ = {helloOf("app", "0.1.3")};
  tools_.otherwise(ToolOutput{1, ""});
  EXPECT_EQ(defaultFlowWith(app_, reach_, "/usr/bin/quillery-helper", true), 0);
  EXPECT_EQ(stops_, 1);
}

TEST_F(Flows, ARunningCopyOfThisVersionWithNoOpenShowsNothing) {
  answers_ = {helloOf("app", "0.1.3")};
  EXPECT_EQ(defaultFlowWith(app_, reach_, "", false), 0);
  EXPECT_TRUE(tools_.calls().empty());
  EXPECT_EQ(probed_, std::vector<int>{36687});
}

}  // namespace
}  // namespace quillery::app
