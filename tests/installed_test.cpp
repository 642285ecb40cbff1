#include "fonts/installed.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fonts/cocoa_script.h"
#include "fonts/folders.h"
#include "fonts/scan.h"
#include "support/descriptors.h"
#include "support/fake_fontconfig.h"
#include "support/fake_tools.h"

namespace quillery::fonts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using quillery::testing::FakeTools;
using quillery::testing::ToolCall;
using Names = std::unordered_set<std::string>;

TEST(ParseCocoa, AcceptsThePathsAndNamesItShould) {
  struct Case {
    const char* name;
    std::string output;
    bool accepted;
    std::vector<std::string> paths;
    std::optional<Names> listed;
  };
  const Case cases[] = {
      {"bare array, a path twice and a number", R"(["/a.ttf","/a.ttf",3])", true, {"/a.ttf"}, std::nullopt},
      {"first occurrence keeps its place", R"({"paths":["/b","/a","/b","/c","/a"]})", true, {"/b", "/a", "/c"}, {}},
      {"names", R"({"paths":["/a"],"listed":["A","","A",1,null,"B"]})", true, {"/a"}, Names{"A", "B"}},
      {"listed null", R"({"paths":["/a"],"listed":null})", true, {"/a"}, std::nullopt},
      {"listed only empty strings and numbers", R"({"paths":["/a"],"listed":["",2,""]})", true, {"/a"}, {}},
      {"listed not an array", R"({"paths":["/a"],"listed":"A"})", true, {"/a"}, std::nullopt},
      {"blank lines around", "\n\n  {\"paths\":[\"/a\"]}\r\n\n", true, {"/a"}, std::nullopt},
      {"only non-strings: accepted, empty", R"({"paths":[1,null,{},[]]})", true, {}, std::nullopt},
      {"escapes", R"(["/\u00e9.ttf","/\ud83d\ude00.otf"])", true, {"/\xc3\xa9.ttf", "/\xf0\x9f\x98\x80.otf"}, {}},
      {"other members ignored", R"({"x":1,"paths":["/a"],"y":[]})", true, {"/a"}, std::nullopt},
      {"empty paths", R"({"paths":[],"listed":["A"]})", false, {}, {}},
      {"empty array", "[]", false, {}, {}},
      {"paths not an array", R"({"paths":"/a"})", false, {}, {}},
      {"no paths", R"({"listed":["A"]})", false, {}, {}},
      {"a string", R"("/a")", false, {}, {}},
      {"null", "null", false, {}, {}},
      {"nothing", "", false, {}, {}},
      {"white space only", " \n\t", false, {}, {}},
      {"not JSON", "execution error: Error: ReferenceError (-2700)", false, {}, {}},
      {"cut short", R"({"paths":["/a")", false, {}, {}},
      {"text after the value", "[\"/a\"]\n[\"/b\"]", false, {}, {}},
      {"a lone surrogate", R"(["/\ud800"])", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseCocoa(c.output);
    ASSERT_EQ(got.has_value(), c.accepted);
    if (!got) continue;
    EXPECT_EQ(got->how, "coretext");
    EXPECT_EQ(got->paths, c.paths);
    EXPECT_EQ(got->listed, c.listed);
  }
}

TEST(ParseCocoa, DeepNestingIsHandledWithoutRecursion) {
  const std::size_t depth = 100000;
  EXPECT_FALSE(ParseCocoa(std::string(depth, '[')).has_value());
  std::string nested = std::string(depth, '[') + std::string(depth, ']');
  auto got = ParseCocoa("{\"paths\":[\"/a\"," + nested + "],\"listed\":[" + nested + "]}");
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->paths, ElementsAre("/a"));
  EXPECT_FALSE(got->listed.has_value());
}

class InstalledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "installed_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    fs::create_directories(home_ + "/.fonts/sub");
    std::ofstream(home_ + "/.fonts/own.ttf") << "x";
    std::ofstream(home_ + "/.fonts/sub/deep.otf") << "x";
    fs::create_directories(home_ + "/Library/Fonts/sub");
    std::ofstream(home_ + "/Library/Fonts/own.ttf") << "x";
    std::ofstream(home_ + "/Library/Fonts/sub/deep.otf") << "x";
    env_ = Env{"linux", home_, {{"HOME", home_}}};
    mac_ = Env{"macos", home_, {{"HOME", home_}}};
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  std::string home_;
  Env env_;
  Env mac_;
};

// Where Core Text lists the fonts, fontconfig is neither asked ahead nor
// asked (no lister is started for it).
TEST_F(InstalledTest, AsksTheFontManagerFirst) {
  for (const char* os : {"macos", "windows"}) {
    SCOPED_TRACE(os);
    FakeTools tools({ToolOutput{0, "{\"paths\":[\"/L/A.ttf\",\"/L/B.otf\"],\"listed\":[\"A\"]}\n"}});
    testing::FakeFontconfig fontconfig({testing::FakeFontconfig::Answer::listing({"/f/a.ttf"})});
    auto source = fontconfig.source();
    const Env env{os, home_, {}};
    BeginInstalled(env, source.get());
    InstalledList got = Installed(env, tools, source.get());
    EXPECT_EQ(fontconfig.begins(), 0);
    EXPECT_EQ(fontconfig.lists(), 0);
    EXPECT_THAT(tools.calls(), ElementsAre(ToolCall::run(
                                   "/usr/bin/osascript", {"-l", "JavaScript", "-e", std::string(kFontListScript)}, 90s)));
    EXPECT_EQ(got.how, "coretext");
    EXPECT_THAT(got.paths, ElementsAre("/L/A.ttf", "/L/B.otf"));
    EXPECT_EQ(got.listed, Names{"A"});
  }
}

// fontconfig's list as it comes, with the folders it is configured with
// walked while it loads: their files are read early, the list decides.
TEST_F(InstalledTest, OnLinuxTakesFontconfigsListAndReadsItsFoldersMeanwhile) {
  const std::vector<std::string> listed = {"/f/line\nbreak.ttf", home_ + "/.fonts/b.ttf", "/usr/share/fonts/z.ttc"};
  testing::FakeFontconfig fontconfig({testing::FakeFontconfig::Answer::listing(listed, {home_ + "/.fonts"}, true)});
  FakeTools tools;
  std::vector<std::string> early;
  auto source = fontconfig.source();
  BeginInstalled(env_, source.get());
  EXPECT_EQ(fontconfig.begins(), 1);
  InstalledList got = Installed(env_, tools, source.get(), [&](std::span<const std::string> paths) {
    early.insert(early.end(), paths.begin(), paths.end());
    fontconfig.told();
  });
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_EQ(got.how, "fontconfig");
  EXPECT_EQ(got.paths, listed);
  EXPECT_FALSE(got.listed.has_value());
  EXPECT_TRUE(got.fontconfigFailed.empty());
  EXPECT_THAT(early, Contains(home_ + "/.fonts/sub/deep.otf"));
  EXPECT_EQ(fontconfig.lists(), 1);
}

TEST_F(InstalledTest, EveryFailureOfTheScriptWalksTheFolders) {
  const std::string good = R"({"paths":["/L/A.ttf"]})";
  struct Case {
    const char* name;
    Expected<ToolOutput> answer;
  };
  const Case cases[] = {
      {"could not start", fail("could not start /usr/bin/osascript")},
      {"non-zero exit", ToolOutput{1, good}},
      {"killed at the deadline", ToolOutput{-1, good}},
      {"output not accepted", ToolOutput{0, R"({"paths":[],"listed":["A"]})"}},
      {"output not JSON", ToolOutput{0, "osascript: no such component"}},
  };
  auto walked = walk(FontFolders(mac_), 8, 50000, macAssets).files;
  ASSERT_THAT(walked, Contains(home_ + "/Library/Fonts/sub/deep.otf"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools({c.answer});
    InstalledList got = Installed(mac_, tools, nullptr);
    EXPECT_EQ(tools.calls().size(), 1u);
    EXPECT_EQ(got.how, "folders");
    EXPECT_EQ(got.paths, walked);
    EXPECT_FALSE(got.listed.has_value());
  }
}

TEST_F(InstalledTest, EveryFailureOfFontconfigWalksTheFolders) {
  struct Case {
    const char* name;
    std::optional<testing::FakeFontconfig::Answer> answer;  // none: no fontconfig on this system
    const char* failed;
  };
  const Case cases[] = {
      {"no fontconfig", std::nullopt, ""},
      {"no answer in time", testing::FakeFontconfig::Answer::failing("it gave no answer within 10 seconds"),
       "it gave no answer within 10 seconds"},
      {"lists nothing", testing::FakeFontconfig::Answer::listing({}), "it named no font file"},
  };
  auto walked = walk(FontFolders(env_), 8, 50000, macAssets).files;
  ASSERT_THAT(walked, Contains(home_ + "/.fonts/sub/deep.otf"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    std::unique_ptr<FontconfigSource> source;
    if (c.answer) source = testing::FakeFontconfig({*c.answer}).source();
    InstalledList got = Installed(env_, tools, source.get());
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_EQ(got.how, "folders");
    EXPECT_EQ(got.paths, walked);
    EXPECT_FALSE(got.listed.has_value());
    EXPECT_EQ(got.fontconfigFailed, c.failed);
  }
}

// Out of descriptors, the walk lists no folder: each root it could not list
// counts as unread through to the scan's result, which therefore cannot pass
// for a whole catalogue (one without fonts) and replace the cached one.
TEST_F(InstalledTest, FoldersTheWalkCouldNotListCountAsUnreadInTheScan) {
  const std::size_t roots = FontFolders(env_).size();
  ASSERT_GE(roots, 1u);  // the home folder's .fonts at least
  FakeTools tools;
  InstalledList got;
  {
    quillery::testing::ScarceDescriptors none(0);
    got = Installed(env_, tools, nullptr);
  }
  EXPECT_EQ(got.how, "folders");
  EXPECT_TRUE(got.paths.empty());
  EXPECT_EQ(got.unread, static_cast<std::int64_t>(roots));
  const Result result = Scan(got, std::nullopt, env_);
  EXPECT_EQ(result.Unread, static_cast<std::int64_t>(roots));
  EXPECT_TRUE(result.Families.empty());
}

TEST_F(InstalledTest, WithoutOsascriptTheAnswerComesFromTheFolders) {
  if (fs::exists("/usr/bin/osascript")) GTEST_SKIP() << "this system has osascript";
  InstalledList got = Installed(mac_, systemTools(), nullptr);
  EXPECT_EQ(got.how, "folders");
  EXPECT_THAT(got.paths, Contains(home_ + "/Library/Fonts/own.ttf"));
  EXPECT_FALSE(got.listed.has_value());
}

TEST(FontListScript, IsAscii) {
  for (char c : kFontListScript) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

// Runs the script under node with stand-ins for the JavaScript for
// Automation bridge and Core Text, and reports its last value and the calls
// it made for each arrangement.
constexpr std::string_view kHarness = R"js(
const vm = require('vm');
function run(o) {
  const calls = [];
  const array = (items) => ({count: items.length, objectAtIndex: (i) => items[i]});
  const ref = (items) => ({ref: array(items)});
  const wrap = (v) => (v === undefined ? undefined : {value: v});
  const sandbox = {
    ObjC: {
      import: (name) => calls.push('import ' + name),
      castRefToObject: (r) => { calls.push('cast'); return r.ref; },
      unwrap: (v) => (v === undefined ? undefined : v.value),
    },
    $: {
      kCTFontNameAttribute: 'NAME',
      CTFontManagerCopyAvailableFontURLs: () =>
        (o.urlsAsRef ? ref : array)(o.urls.map((p) => ({path: wrap(p)}))),
      CTFontCollectionCreateFromAvailableFonts: (options) => {
        calls.push('collection ' + options);
        if (o.throws) throw new Error('no collection');
        return 'COLLECTION';
      },
      CTFontCollectionCopyFontAttribute: (c, a, unique) => {
        calls.push(['attribute', c, a, unique].join(' '));
        return (o.namesAsRef ? ref : array)(o.names.map(wrap));
      },
    },
  };
  return {out: vm.runInNewContext(process.argv[1], sandbox), calls};
}
const urls = ['/a.ttf', '', undefined, '/\u00e9.otf', '/\u{1F600}.ttf'];
const names = ['A-Regular', '', 5, '\u00dc'];
console.log(JSON.stringify([
  run({urls, names, urlsAsRef: true}),
  run({urls, names, namesAsRef: true}),
  run({urls: [], names, throws: true}),
]));
)js";

TEST(FontListScript, FollowsItsStepsUnderAStandIn) {
  const char* node = "/usr/bin/node";
  if (::access(node, X_OK) != 0) GTEST_SKIP() << "no node";
  auto ran = systemTools().run(node, {"-e", std::string(kHarness), std::string(kFontListScript)}, 30s);
  ASSERT_TRUE(ran.has_value()) << ran.error().text;
  ASSERT_EQ(ran->status, 0);
  auto runs = nlohmann::json::parse(ran->out, nullptr, false);
  ASSERT_TRUE(runs.is_array() && runs.size() == 3) << ran->out;

  const std::string listing =
      R"({"paths":["/a.ttf","/\u00e9.otf","/\ud83d\ude00.ttf"],"listed":["A-Regular","\u00dc"]})";
  EXPECT_EQ(runs[0]["out"], listing);
  EXPECT_EQ(runs[0]["calls"],
            nlohmann::json({"import CoreText", "cast", "collection null", "attribute COLLECTION NAME 1"}));
  EXPECT_EQ(runs[1]["out"], listing);
  EXPECT_EQ(runs[1]["calls"],
            nlohmann::json({"import CoreText", "collection null", "attribute COLLECTION NAME 1", "cast"}));
  EXPECT_EQ(runs[2]["out"], R"({"paths":[],"listed":null})");

  auto parsed = ParseCocoa(runs[0]["out"].get<std::string>());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_THAT(parsed->paths, ElementsAre("/a.ttf", "/\xc3\xa9.otf", "/\xf0\x9f\x98\x80.ttf"));
  EXPECT_EQ(parsed->listed, (Names{"A-Regular", "\xc3\x9c"}));
}

}  // namespace
}  // namespace quillery::fonts
