#include "app/linux/autostart.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_tools.h"
#include "support/font_writer.h"
#include "support/program.h"

namespace quillery::app {
namespace {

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

// How a desktop reads the Exec value back: the string escapes first, then
// the quoting, then "%%". Written from the Desktop Entry Specification, so
// that a quoting rule the writer gets wrong shows as a different argument.
std::vector<std::string> readExec(std::string_view value) {
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      unescaped += value[i];
      continue;
    }
    const char next = value[++i];
    unescaped += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next == 's' ? ' ' : next;
  }
  std::vector<std::string> args;
  std::string arg;
  bool inQuotes = false, any = false;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    if (inQuotes && c == '\\' && i + 1 < unescaped.size()) {
      arg += unescaped[++i];
    } else if (c == '"') {
      inQuotes = !inQuotes;
      any = true;
    } else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
      arg += '%';
      ++i;
    } else if (c == ' ' && !inQuotes) {
      if (any || !arg.empty()) args.push_back(arg);
      arg.clear();
      any = false;
    } else {
      arg += c;
    }
  }
  if (any || !arg.empty()) args.push_back(arg);
  return args;
}

TEST(ExecLine, QuotesWhatTheDesktopWouldSplitOrExpand) {
  struct Case {
    std::string program;
    std::string line;
  };
  const Case cases[] = {
      {"/usr/bin/quillery-helper", "/usr/bin/quillery-helper --serve"},
      {"/home/a b/.local/bin/quillery-helper", "\"/home/a b/.local/bin/quillery-helper\" --serve"},
      {"/x/100%/q", "/x/100%%/q --serve"},
      {"/x/a\"b$c`d\\e", "\"/x/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e\" --serve"},
      {"/x/it's;(q)", "\"/x/it's;(q)\" --serve"},
      {"/x/line\nbreak", "\"/x/line\\nbreak\" --serve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const Expected<std::string> line = execLine(c.program, {"--serve"});
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.line);
    EXPECT_THAT(readExec(*line), ElementsAre(c.program, "--serve"));
  }
  // "%%" inside quotes is read differently by GLib and dex: refused.
  for (const std::string program : {"/home/a b/100%/quillery-helper", "/x/it's%"}) {
    SCOPED_TRACE(program);
    const Expected<std::string> line = execLine(program, {"--serve"});
    ASSERT_FALSE(line);
    EXPECT_THAT(line.error().text, ::testing::HasSubstr("holds %"));
  }
}

TEST(AutostartText, IsTheEntryByteForByte) {
  EXPECT_EQ(autostartText("/usr/bin/quillery-helper --serve --port 36700"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quillery Helper\n"
            "Comment=Lets the pages of Quillery see the fonts on this computer\n"
            "Exec=/usr/bin/quillery-helper --serve --port 36700\n"
            "Icon=quillery-helper\n"
            "Terminal=false\n"
            "NoDisplay=true\n");
}

App linuxApp(std::string home, std::map<std::string, std::string> vars = {}) {
  App app;
  app.env = fonts::Env{"linux", std::move(home), std::move(vars)};
  app.ports = {36687, 36688, 36689};
  return app;
}

TEST(AutostartEntry, FollowsXdgConfigHome) {
  EXPECT_EQ(autostartEntry(linuxApp("/home/ada")), "/home/ada/.config/autostart/app.quillery.helper.desktop");
  EXPECT_EQ(autostartEntry(linuxApp("/home/ada", {{"XDG_CONFIG_HOME", "/c/"}})),
            "/c/autostart/app.quillery.helper.desktop");
  EXPECT_EQ(autostartEntry(linuxApp("/home/ada", {{"XDG_CONFIG_HOME", "rel"}})),
            "/home/ada/.config/autostart/app.quillery.helper.desktop");
  EXPECT_EQ(autostartEntry(linuxApp("")), ".config/autostart/app.quillery.helper.desktop");
}

TEST(ServeArgs, CarryTheOnePortOfPort) {
  App app = linuxApp("/home/ada");
  EXPECT_THAT(serveArgs(app), ElementsAre("--serve"));
  app.ports = {36700};
  EXPECT_THAT(serveArgs(app), ElementsAre("--serve", "--port", "36700"));
}

TEST(InstalledProgram, OnlyFromTheProgramFolders) {
  const App app = linuxApp("/home/ada");
  struct Case {
    std::string executable;
    bool installed;
  };
  const Case cases[] = {
      {"/usr/bin/quillery-helper", true},
      {"/usr/local/bin/quillery-helper", true},
      {"/home/ada/.local/bin/quillery-helper", true},
      {"/home/ada/src/quillery/build/release/quillery-helper", false},
      {"/usr/bin/sub/quillery-helper", false},
      {"/home/bob/.local/bin/quillery-helper", false},
      {"usr/bin/quillery-helper", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(installedProgram(app, c.executable), c.installed ? c.executable : "");
  }
  EXPECT_EQ(installedProgram(linuxApp(""), "/.local/bin/quillery-helper"), "");
}

class Autostart : public ::testing::Test {
 protected:
  Autostart() : app_(linuxApp(home_.path())) {
    app_.tools = &tools_;
    app_.log.sink = [this](std::string_view line) { logged_.emplace_back(line); };
  }
  testing::TempDir home_;
  FakeTools tools_;
  App app_;
  std::vector<std::string> logged_;
};

TEST_F(Autostart, WritesTheEntryThenStartsTheCopyAndRemovesIt) {
  const std::string program = home_.path() + "/.local/bin/quillery-helper";
  const fs::path entry = autostartEntry(app_);
  const Registration first = registerAutostart(app_, program);
  EXPECT_TRUE(first.registered);
  EXPECT_FALSE(first.error);
  EXPECT_EQ(slurp(entry), autostartText(*execLine(program, {"--serve"})));
  EXPECT_EQ(modeOf(entry), 0644u);
  EXPECT_EQ(modeOf(entry.parent_path()), 0700u);
  EXPECT_EQ(modeOf(entry.parent_path().parent_path()), 0700u);
  EXPECT_THAT(tools_.calls(), ElementsAre(ToolCall::detached(program, {"--serve"})));
  EXPECT_THAT(logged_, ElementsAre("Added an autostart entry: it starts at each login."));

  // Again over an entry of another mode and text: replaced whole.
  std::ofstream(entry, std::ios::trunc) << "[Desktop Entry]\nExec=/old --serve --port 1 and more\n";
  fs::permissions(entry, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(registerAutostart(app_, program).registered);
  EXPECT_EQ(slurp(entry), autostartText(*execLine(program, {"--serve"})));
  EXPECT_EQ(modeOf(entry), 0644u);

  std::ofstream(entry.parent_path() / "other.desktop") << "[Desktop Entry]\n";
  removeAutostart(app_);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(fs::exists(entry.parent_path() / "other.desktop"));
  removeAutostart(app_);  // nothing there: no failure
}

TEST(TurnedOff, OnlyTheDesktopsOwnKeysInTheMainGroup) {
  struct Case {
    std::string entry;
    bool off;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nExec=q --serve\n", false},
      {"[Desktop Entry]\nExec=q\nHidden=true\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled = false\r\n", true},
      {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", false},
      {"[Desktop Entry]\nExec=q\n[Desktop Action x]\nHidden=true\n", false},
      {"# Hidden=true\n[Desktop Entry]\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(turnedOff(c.entry), c.off);
  }
}

TEST_F(Autostart, AnEntryThePersonTurnedOffStaysOffAndTheCopyStillStarts) {
  const std::string program = "/usr/bin/quillery-helper";
  const fs::path entry = autostartEntry(app_);
  fs::create_directories(entry.parent_path());
  const std::string theirs =
      "[Desktop Entry]\nType=Application\nExec=/usr/bin/quillery-helper --serve\nHidden=true\n"
      "X-GNOME-Autostart-enabled=false\n";
  std::ofstream(entry) << theirs;
  EXPECT_TRUE(autostartTurnedOff(app_));
  const Registration registration = registerAutostart(app_, program);
  EXPECT_TRUE(registration.registered);
  EXPECT_FALSE(registration.error);
  EXPECT_EQ(slurp(entry), theirs);
  EXPECT_THAT(tools_.calls(), ElementsAre(ToolCall::detached(program, {"--serve"})));
  EXPECT_THAT(logged_, ElementsAre(::testing::StartsWith("The autostart entry is turned off")));
  removeAutostart(app_);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(autostartTurnedOff(app_));
}

TEST_F(Autostart, AProgramPathNoDesktopReadsAlikeIsRefusedWithItsReason) {
  const std::string program = home_.path() + "/100% sure/.local/bin/quillery-helper";
  const Registration registration = registerAutostart(app_, program);
  EXPECT_FALSE(registration.registered);
  ASSERT_TRUE(registration.error);
  EXPECT_FALSE(fs::exists(autostartEntry(app_)));
  EXPECT_TRUE(tools_.calls().empty());
  EXPECT_THAT(logged_, ElementsAre("No autostart entry for " + program +
                                   ": it holds % beside characters that must be quoted, which desktops do not "
                                   "read alike."));
}

TEST_F(Autostart, AnEntryThatCannotBeWrittenIsTheFailureAndNothingStarts) {
  // A file where the autostart folder should be.
  std::ofstream(home_.path() + "/.config") << "x";
  const Registration registration = registerAutostart(app_, "/usr/bin/quillery-helper");
  EXPECT_FALSE(registration.registered);
  ASSERT_TRUE(registration.error);
  EXPECT_THAT(registration.error->text, ::testing::StartsWith("could not write " + autostartEntry(app_)));
  EXPECT_TRUE(tools_.calls().empty());
  EXPECT_TRUE(logged_.empty());

  // Without a home folder nothing is written in the working folder.
  App homeless = linuxApp("");
  homeless.tools = &tools_;
  EXPECT_FALSE(registerAutostart(homeless, "/usr/bin/quillery-helper").registered);
  EXPECT_TRUE(tools_.calls().empty());
}

}  // namespace
}  // namespace quillery::app
