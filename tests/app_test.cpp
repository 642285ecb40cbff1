#include "app/app.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/log.h"
#include "app/platform.h"
#include "support/fake_tools.h"
#include "support/font_writer.h"

namespace quillery::app {
namespace {

namespace fs = std::filesystem;
using StringMap = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

TEST(Environment, SplitsEntriesAtTheFirstEqualsSign) {
  const char* entries[] = {"HOME=/home/ada", "A=1",   "B=x=y", "=C=skipped", "NOEQUALS",
                           "A=2",            "EMPTY=", nullptr};
  const fonts::Env env = environmentOf("macos", entries);
  EXPECT_EQ(env.OS, "macos");
  EXPECT_EQ(env.Home, "/home/ada");
  EXPECT_EQ(env.Vars, (StringMap{{"A", "2"}, {"B", "x=y"}, {"EMPTY", ""}, {"HOME", "/home/ada"}}));
}

TEST(Environment, HomeIsEmptyWithoutHOME) {
  const char* unset[] = {"PATH=/bin", nullptr};
  const char* empty[] = {"HOME=", nullptr};
  EXPECT_EQ(environmentOf("linux", unset).Home, "");
  EXPECT_EQ(environmentOf("linux", empty).Home, "");
  EXPECT_EQ(dataDir(environmentOf("macos", unset)), "Library/Application Support/Quillery Helper");
  EXPECT_EQ(dataDir(environmentOf("linux", unset)), ".local/share/quillery-helper");
}

TEST(Environment, OfThisProcess) {
  const fonts::Env env = environment();
  EXPECT_EQ(env.OS, "linux");
  const char* home = std::getenv("HOME");
  EXPECT_EQ(env.Home, home != nullptr ? home : "");
  EXPECT_EQ(env.Vars.count("PATH"), std::getenv("PATH") != nullptr ? 1u : 0u);
}

TEST(DataDir, JoinsTheHomeFolder) {
  EXPECT_EQ(dataDir(fonts::Env{"macos", "/home/ada", {}}), "/home/ada/Library/Application Support/Quillery Helper");
  EXPECT_EQ(dataDir(fonts::Env{"macos", "/home/ada/", {}}), "/home/ada/Library/Application Support/Quillery Helper");
  // The XDG variables count on Linux alone, and only with an absolute path.
  EXPECT_EQ(dataDir(fonts::Env{"macos", "/home/ada", {{"XDG_DATA_HOME", "/x"}}}),
            "/home/ada/Library/Application Support/Quillery Helper");
}

// On a Linux desktop the program's files go to the XDG base directories.
TEST(DataDir, AndTheLogFollowTheXdgBaseDirectoriesOnLinux) {
  struct Case {
    StringMap vars;
    std::string home, data, log;
  };
  const Case cases[] = {
      {{}, "/home/ada", "/home/ada/.local/share/quillery-helper",
       "/home/ada/.local/state/quillery-helper/quillery-helper.log"},
      {{{"XDG_DATA_HOME", "/d/"}, {"XDG_STATE_HOME", "/s"}}, "/home/ada", "/d/quillery-helper",
       "/s/quillery-helper/quillery-helper.log"},
      // Empty and relative values are ignored.
      {{{"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", "state"}}, "/home/ada/", "/home/ada/.local/share/quillery-helper",
       "/home/ada/.local/state/quillery-helper/quillery-helper.log"},
      {{{"XDG_DATA_HOME", "/d"}}, "", "/d/quillery-helper", ".local/state/quillery-helper/quillery-helper.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const fonts::Env env{"linux", c.home, c.vars};
    EXPECT_EQ(dataDir(env), c.data);
    EXPECT_EQ(logPath(env), c.log);
  }
  EXPECT_EQ(logPath(fonts::Env{"macos", "/home/ada", {{"XDG_STATE_HOME", "/s"}}}),
            "/home/ada/Library/Logs/Quillery/Quillery Helper.log");
}

Options optionsOf(const Strings& args) {
  auto options = readOptions("quillery-helper", args);
  EXPECT_TRUE(options.has_value()) << options.error().text;
  return options ? *options : Options{};
}

TEST(AppOf, SiteOriginsAndPorts) {
  const testing::FakeTools tools;
  struct Case {
    Strings args;
    std::string site;
    Strings origins;
    std::vector<int> ports;
  };
  const std::string first = "https://quillery.app";
  const std::string www = "https://www.quillery.app";
  const Case cases[] = {
      {{}, first, {first, www}, {36687, 36688, 36689}},
      {{"--origin", "https://quillery.app///"}, first, {first, www}, {36687, 36688, 36689}},
      {{"--origin=http://localhost:8787///", "--allow-origin", "http://127.0.0.1:9000/"},
       "http://localhost:8787",
       {first, www, "http://localhost:8787", "http://127.0.0.1:9000"},
       {36687, 36688, 36689}},
      // The www. origin as the site is listed a second time; nothing is removed.
      {{"-origin", www}, www, {first, www, www}, {36687, 36688, 36689}},
      {{"--allow-origin=http://a:1", "--allow-origin=https://b"}, first, {first, www, "http://a:1", "https://b"},
       {36687, 36688, 36689}},
      {{"--port", "36700"}, first, {first, www}, {36700}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const App app = appOf(optionsOf(c.args), fonts::Env{"macos", "/home/ada", {}}, tools);
    EXPECT_EQ(app.site, c.site);
    EXPECT_EQ(fontsPage(app.site), c.site + "/app/fonts/");
    EXPECT_EQ(app.origins, c.origins);
    EXPECT_EQ(app.ports, c.ports);
    EXPECT_EQ(app.data, "/home/ada/Library/Application Support/Quillery Helper");
    EXPECT_FALSE(app.quiet);
    EXPECT_EQ(app.tools, &tools);
  }
  EXPECT_TRUE(appOf(optionsOf({"--uninstall", "--quiet"}), fonts::Env{}, tools).quiet);
}

class Bundle : public ::testing::Test {
 protected:
  Bundle() : root_(fs::canonical(folder_.path())) {}

  std::string make(const std::string& name) const {
    const fs::path path = root_ / name;
    fs::create_directories(path.parent_path());
    folder_.write(name, {0x7f, 'E', 'L', 'F'});
    return path.string();
  }
  std::string link(const std::string& name, const std::string& target) const {
    const fs::path path = root_ / name;
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);
    return path.string();
  }
  std::string at(const std::string& name) const { return (root_ / name).string(); }

  testing::TempDir folder_;
  fs::path root_;
};

TEST_F(Bundle, FolderEndingInAppAboveContentsMacOS) {
  const std::string inBundle = make("Quillery Helper.app/Contents/MacOS/Quillery Helper");
  const std::string bare = make("bin/quillery-helper");
  make("Quillery Helper/Contents/MacOS/Quillery Helper");
  make("Other.app/Contents/Resources/tool");
  link("Other.app/Contents/MacOS/out", bare);
  link("shortcut", inBundle);
  link("relative-shortcut", "Quillery Helper.app/Contents/MacOS/Quillery Helper");
  const std::string bundle = at("Quillery Helper.app");

  struct Case {
    std::string executable;
    std::string workingFolder;
    std::string bundle;
  };
  const Case cases[] = {
      {inBundle, "", bundle},
      {at("shortcut"), "", bundle},           // a link gives the bundle of its target
      {at("relative-shortcut"), "", bundle},
      {at("Other.app/Contents/MacOS/out"), "", ""},  // ...and only of its target
      {bare, "", ""},
      {at("Quillery Helper/Contents/MacOS/Quillery Helper"), "", ""},
      {at("Other.app/Contents/Resources/tool"), "", ""},
      {"./Quillery Helper.app/Contents/MacOS/Quillery Helper", root_.string(), bundle},
      {"Quillery Helper.app/Contents/MacOS/Quillery Helper", root_.string(), bundle},
      {"Quillery Helper.app/Contents/MacOS/Quillery Helper", "", ""},  // working folder unknown
      // A path that cannot be resolved is taken as it is.
      {"/nowhere/Gone.app/Contents/MacOS/Gone", "", "/nowhere/Gone.app"},
      {"", root_.string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(bundleOf(c.executable, c.workingFolder), c.bundle);
  }
}

TEST(BundlePath, TheTestIsNoBundle) { EXPECT_EQ(bundlePath(), ""); }

TEST(Platform, NamesThisSystem) { EXPECT_EQ(osName(), "linux"); }

TEST(OpenURL, StartsTheOpenerDetachedWithTheAddressAsOneArgument) {
  const testing::FakeTools tools;
  const std::string address = "https://quillery.app/app/fonts/?a=1&b=$HOME; x";
  openURL(tools, address);
  EXPECT_THAT(tools.calls(), ::testing::ElementsAre(testing::ToolCall::detached("/usr/bin/xdg-open", {address})));
}

}  // namespace
}  // namespace quillery::app
