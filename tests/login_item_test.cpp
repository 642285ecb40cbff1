#include "app/macos/login_item.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/macos/objc.h"
#include "base/constants.h"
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
using testing::slurp;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// An App whose tools, clock and log are the test's.
class LoginItem : public ::testing::Test {
 protected:
  LoginItem() {
    app_.env.Home = home_.path();
    app_.data = home_.path() + "/Library/Application Support/Quillery Helper";
    app_.tools = &tools_;
    app_.clock = &clock_;
    app_.log.sink = [this](std::string_view line) { logged_.emplace_back(line); };
  }

  const std::string service_ = "gui/" + uid() + "/app.quillery.helper";
  const std::string bundle_ = "/Applications/Quillery Helper.app";
  testing::TempDir home_;
  FakeTools tools_;
  FakeClock clock_;
  App app_;
  std::vector<std::string> logged_;
};

ToolCall codesign(const std::string& bundle) {
  return ToolCall::run("/usr/bin/codesign", {"-dv", "--verbose=2", bundle}, 10s, Streams::kBoth);
}
ToolCall launchctl(std::vector<std::string> args, Streams streams = Streams::kOutput) {
  return ToolCall::run("/bin/launchctl", std::move(args), 10s, streams);
}

TEST(XmlText, EscapesTheFourMarkupCharactersOnly) {
  EXPECT_EQ(xmlText("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e'f&amp;amp;");
  EXPECT_EQ(xmlText("Ünïcode \u2026"), "Ünïcode \u2026");
  EXPECT_EQ(xmlText(""), "");
}

TEST(TeamID, ReadsTheSignersTeamFromAnyOutput) {
  struct Case {
    Expected<ToolOutput> described;
    std::string team;
  };
  const Case cases[] = {
      {ToolOutput{0, "Executable=/x\nIdentifier=app.quillery.helper\n  TeamIdentifier=AB12CD34EF  \nSealed=1\n"},
       "AB12CD34EF"},
      {ToolOutput{0, "Signature=adhoc\nTeamIdentifier=not set\n"}, ""},
      {ToolOutput{1, "/x: code object is not signed at all\n"}, ""},
      // The exit status is not looked at: a team printed is a team.
      {ToolOutput{1, "TeamIdentifier=Z9"}, "Z9"},
      {ToolOutput{0, "TeamIdentifier=not set\nTeamIdentifier=LATER\n"}, "LATER"},
      {ToolOutput{0, "XTeamIdentifier=NO\n"}, ""},
      {ToolOutput{0, std::string("\0\xff TeamIdentifier=\n", 19)}, ""},
      {ToolOutput{0, std::string(1 << 20, 'T')}, ""},
      {fail("could not start /usr/bin/codesign: No such file or directory"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.described ? c.described->out.substr(0, 40) : c.described.error().text);
    FakeTools tools;
    tools.answer(c.described);
    EXPECT_EQ(teamID(tools, "/Applications/Q.app"), c.team);
    EXPECT_THAT(tools.calls(), ElementsAre(codesign("/Applications/Q.app")));
  }
}

TEST(LaunchAgentText, IsWrittenByteForByteWithTheExecutableEscaped) {
  EXPECT_EQ(launchAgentText("/Users/a&b/<Apps>/Bob's \"Q\".app/Contents/MacOS/Quillery Helper"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key><string>app.quillery.helper</string>\n"
            "\t<key>ProgramArguments</key><array><string>/Users/a&amp;b/&lt;Apps&gt;/Bob's &quot;Q&quot;.app/"
            "Contents/MacOS/Quillery Helper</string><string>--serve</string></array>\n"
            "\t<key>AssociatedBundleIdentifiers</key><array><string>app.quillery.helper</string></array>\n"
            "\t<key>RunAtLoad</key><true/>\n"
            "\t<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n"
            "\t<key>ThrottleInterval</key><integer>30</integer>\n"
            "\t<key>ProcessType</key><string>Interactive</string>\n"
            "</dict>\n"
            "</plist>\n");
}

// The bundle's lists and the one written without a team, read by Python's
// plistlib (strict XML and plist types, as launchd and the service framework
// read them): the agent in the bundle is the one appService asks for, and
// each names a program that is where it says.
TEST(BundleLists, ParseAndNameTheProgramTheBundleHolds) {
  const char* python = "/usr/bin/python3";
  if (::access(python, X_OK) != 0) GTEST_SKIP() << "no python3";
  const fs::path contents = fs::path(QUILLERY_BUNDLE) / "Contents";
  testing::TempDir folder;
  const std::string written = folder.path() + "/written.plist";
  std::ofstream(written) << launchAgentText("/Applications/Quillery Helper.app/Contents/MacOS/Quillery Helper");
  const std::string agent = (contents / "Library/LaunchAgents" / (std::string(kHelperLabel) + ".plist")).string();
  auto ran = systemTools().run(
      python,
      {"-c", "import json, plistlib, sys\nprint(json.dumps([plistlib.load(open(f, 'rb')) for f in sys.argv[1:]]))",
       (contents / "Info.plist").string(), agent, written},
      30s, Streams::kBoth);
  ASSERT_TRUE(ran.has_value()) << ran.error().text;
  ASSERT_EQ(ran->status, 0) << ran->out;
  const nlohmann::json lists = nlohmann::json::parse(ran->out);
  const nlohmann::json& info = lists[0];
  const nlohmann::json& bundled = lists[1];
  const nlohmann::json& plain = lists[2];

  EXPECT_EQ(info["CFBundleIdentifier"], kHelperLabel);
  EXPECT_EQ(info["CFBundlePackageType"], "APPL");
  EXPECT_TRUE(fs::is_regular_file(contents / "MacOS" / info["CFBundleExecutable"].get<std::string>()));
  EXPECT_TRUE(fs::is_regular_file(contents / "Resources" / (info["CFBundleIconFile"].get<std::string>() + ".icns")));

  EXPECT_EQ(bundled["Label"], kHelperLabel);
  EXPECT_TRUE(fs::is_regular_file(contents.parent_path() / bundled["BundleProgram"].get<std::string>()));
  EXPECT_EQ(bundled["ProgramArguments"], nlohmann::json({bundled["BundleProgram"], "--serve"}));

  EXPECT_EQ(plain["Label"], kHelperLabel);
  EXPECT_EQ(plain["ProgramArguments"],
            nlohmann::json({"/Applications/Quillery Helper.app/Contents/MacOS/Quillery Helper", "--serve"}));
  // Both kinds of agent start the same way.
  for (const char* key : {"AssociatedBundleIdentifiers", "RunAtLoad", "KeepAlive", "ThrottleInterval", "ProcessType"}) {
    EXPECT_EQ(plain[key], bundled[key]) << key;
  }
}

TEST_F(LoginItem, WithoutATeamTheLaunchAgentAfterTenRefusalsGivesTheLastOutput) {
  tools_.answer(ToolOutput{1, "TeamIdentifier=not set\n"}).answer(ToolOutput{0, ""}).answer(ToolOutput{0, ""});
  for (int i = 1; i <= 9; ++i) tools_.answer(ToolOutput{5, "Bootstrap failed: 5: Input/output error\n"});
  tools_.answer(ToolOutput{37, "\n  Bootstrap failed: 37: Operation already in progress\n\n"});
  const std::string bundle = "/Applications/Bob's & <Q>.app";

  const Registration made = registerLoginItem(app_, bundle);
  EXPECT_FALSE(made.registered);
  ASSERT_TRUE(made.error.has_value());
  EXPECT_EQ(made.error->text,
            "launchctl bootstrap: exit status 37 Bootstrap failed: 37: Operation already in progress");

  const std::string plist = home_.path() + "/Library/LaunchAgents/app.quillery.helper.plist";
  std::vector<ToolCall> expected{codesign(bundle), launchctl({"bootout", service_}), launchctl({"enable", service_})};
  for (int i = 0; i < 10; ++i) expected.push_back(launchctl({"bootstrap", "gui/" + uid(), plist}, Streams::kBoth));
  EXPECT_EQ(tools_.calls(), expected);
  EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::milliseconds>(10, 400ms));
  EXPECT_EQ(slurp(plist), launchAgentText(bundle + "/Contents/MacOS/Quillery Helper"));
  EXPECT_EQ(modeOf(plist), 0644u);
  EXPECT_EQ(modeOf(home_.path() + "/Library/LaunchAgents"), 0755u);
  EXPECT_TRUE(logged_.empty());
}

TEST_F(LoginItem, ABootstrapThatTakesIsRegisteredAndReplacesTheOldFile) {
  const fs::path plist = home_.path() + "/Library/LaunchAgents/app.quillery.helper.plist";
  fs::create_directories(plist.parent_path());
  std::ofstream(plist) << std::string(5000, 'x');
  fs::permissions(plist, fs::perms::owner_read | fs::perms::owner_write);
  tools_.answer(fail("could not start /usr/bin/codesign"))
      .answer(ToolOutput{0, ""})
      .answer(ToolOutput{0, ""})
      .answer(fail("could not start /bin/launchctl"))
      .answer(ToolOutput{0, ""});

  const Registration made = registerLoginItem(app_, bundle_);
  EXPECT_TRUE(made.registered);
  EXPECT_FALSE(made.error.has_value());
  EXPECT_EQ(tools_.calls().size(), 5u);
  EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::milliseconds>{400ms});
  EXPECT_EQ(slurp(plist), launchAgentText(bundle_ + "/Contents/MacOS/Quillery Helper"));
  EXPECT_EQ(modeOf(plist), 0644u);
  EXPECT_THAT(logged_, ElementsAre("Added a LaunchAgent: it starts at each login."));
}

TEST_F(LoginItem, AFileThatCannotBeWrittenIsTheFailureAndNothingIsLoaded) {
  fs::create_directories(home_.path() + "/Library");
  std::ofstream(home_.path() + "/Library/LaunchAgents") << "a file where the folder goes";
  tools_.answer(ToolOutput{0, "TeamIdentifier=not set\n"});
  const Registration made = registerLoginItem(app_, bundle_);
  EXPECT_FALSE(made.registered);
  ASSERT_TRUE(made.error.has_value());
  EXPECT_THAT(made.error->text, ::testing::StartsWith("could not write " + home_.path() +
                                                      "/Library/LaunchAgents/app.quillery.helper.plist: "));
  EXPECT_THAT(tools_.calls(), ElementsAre(codesign(bundle_)));
}

TEST_F(LoginItem, ATeamWithoutTheFrameworksFallsBackAfterTakingTheOldAgentOut) {
  objc::loadFrameworks();
  ASSERT_TRUE(objc::frameworksErr().has_value()) << "this test is for systems without the frameworks";
  const fs::path plist = home_.path() + "/Library/LaunchAgents/app.quillery.helper.plist";
  tools_.answer(ToolOutput{0, "TeamIdentifier=AB12CD34EF\n"}).otherwise(ToolOutput{0, ""});

  const Registration made = registerLoginItem(app_, bundle_);
  EXPECT_TRUE(made.registered);
  const std::string bootstrap = "gui/" + uid();
  EXPECT_THAT(tools_.calls(),
              ElementsAre(codesign(bundle_), launchctl({"bootout", service_}), launchctl({"bootout", service_}),
                          launchctl({"enable", service_}), launchctl({"bootstrap", bootstrap, plist}, Streams::kBoth)));
  EXPECT_THAT(logged_, ElementsAre("Login item: " + objc::frameworksErr()->text + ". A LaunchAgent instead.",
                                   "Added a LaunchAgent: it starts at each login."));
  EXPECT_FALSE(appService().has_value());
  EXPECT_EQ(appService().error(), *objc::frameworksErr());
}

// A service-management registration that answers from a script.
class FakeService final : public LoginService {
 public:
  explicit FakeService(std::vector<long> statuses, Expected<void> registered = {})
      : statuses_(std::move(statuses)), registered_(std::move(registered)) {}
  long status() override {
    calls.push_back("status");
    long next = statuses_.at(0);
    if (statuses_.size() > 1) statuses_.erase(statuses_.begin());
    return next;
  }
  Expected<void> registerItem() override {
    calls.push_back("register");
    return registered_;
  }
  void unregisterItem() override { calls.push_back("unregister"); }
  void openLoginItemsSettings() override { calls.push_back("settings"); }

  std::vector<std::string> calls;

 private:
  std::vector<long> statuses_;
  Expected<void> registered_;
};

TEST(SmRegister, RegistersAnewAndTellsApprovalFromFailure) {
  {
    FakeService enabledBefore({1, 1});
    EXPECT_EQ(smRegister(enabledBefore), Registered::kEnabled);
    EXPECT_THAT(enabledBefore.calls, ElementsAre("status", "unregister", "register", "status"));
  }
  {
    FakeService approval({0, 2});
    EXPECT_EQ(smRegister(approval), Registered::kNeedsApproval);
    EXPECT_THAT(approval.calls, ElementsAre("status", "register", "status", "settings"));
  }
  {
    FakeService notFound({3, 3});
    EXPECT_EQ(smRegister(notFound).error().text, "not registered");
  }
  {
    FakeService refused({0}, fail("Operation not permitted"));
    EXPECT_EQ(smRegister(refused).error().text, "Operation not permitted");
    EXPECT_THAT(refused.calls, ElementsAre("status", "register"));
  }
}

TEST_F(LoginItem, TheCommandLinesAgentIsTakenAwayOnlyWhenItsListExists) {
  const fs::path cliData = home_.path() + "/Library/Application Support/Quillery/helper";
  fs::create_directories(cliData / "inner");
  removeCLIService(app_);
  EXPECT_TRUE(tools_.calls().empty());
  EXPECT_TRUE(logged_.empty());
  EXPECT_TRUE(fs::exists(cliData));

  const fs::path plist = home_.path() + "/Library/LaunchAgents/app.quillery.connect.plist";
  fs::create_directories(plist.parent_path());
  std::ofstream(plist) << "<plist/>";
  tools_.otherwise(fail("could not start /bin/launchctl"));
  removeCLIService(app_);
  EXPECT_THAT(tools_.calls(), ElementsAre(launchctl({"bootout", "gui/" + uid() + "/app.quillery.connect"})));
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_FALSE(fs::exists(cliData));
  EXPECT_TRUE(fs::exists(home_.path() + "/Library/Application Support/Quillery"));
  EXPECT_THAT(logged_, ElementsAre("Took away the command line's background helper (npx quillery connect "
                                   "--install): this app does its work now."));
}

TEST_F(LoginItem, WithoutAHomeFolderNothingInTheWorkingFolderIsTakenAway) {
  // The same layout under the working folder, where relative paths would land.
  const fs::path plist = home_.path() + "/Library/LaunchAgents/app.quillery.connect.plist";
  const fs::path cliData = home_.path() + "/Library/Application Support/Quillery/helper";
  fs::create_directories(plist.parent_path());
  fs::create_directories(cliData);
  std::ofstream(plist) << "<plist/>";
  const fs::path before = fs::current_path();
  fs::current_path(home_.path());
  app_.env.Home.clear();
  removeCLIService(app_);
  fs::current_path(before);
  EXPECT_TRUE(tools_.calls().empty());
  EXPECT_TRUE(logged_.empty());
  EXPECT_TRUE(fs::exists(plist));
  EXPECT_TRUE(fs::exists(cliData));
}

}  // namespace
}  // namespace quillery::app
