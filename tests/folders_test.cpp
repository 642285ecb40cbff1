#include "fonts/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/descriptors.h"

namespace quillery::fonts {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A temporary folder, removed with everything in it at the end of the test.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "folders_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
  }

  // Path below the temporary folder.
  std::string at(const std::string& relative) const { return root_ + "/" + relative; }
  std::string folder(const std::string& relative) const {
    fs::create_directories(at(relative));
    return at(relative);
  }
  std::string file(const std::string& relative) const {
    fs::create_directories(fs::path(at(relative)).parent_path());
    std::ofstream(at(relative)) << "x";
    return at(relative);
  }
  std::string link(const std::string& relative, const std::string& target) const {
    fs::create_directories(fs::path(at(relative)).parent_path());
    fs::create_symlink(target, at(relative));
    return at(relative);
  }

  std::string root_;
};

// Runs the test body with the working folder set to a temporary one, where
// Windows paths, having no slash, are plain (if odd) file names.
class InWorkingFolder : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    previous_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    TempTree::TearDown();
  }
  fs::path previous_;
};

std::vector<std::string> walk8(const std::vector<std::string>& roots, std::size_t limit = 50000) {
  return walk(roots, 8, limit, nullptr).files;
}

using FontFoldersTest = TempTree;

TEST_F(FontFoldersTest, KeepsTheExistingCandidatesInOrder) {
  std::string home = folder("home");
  std::vector<std::string> linuxSystem;
  for (const char* path : {"/usr/share/fonts", "/usr/local/share/fonts"}) {
    if (exists(path)) linuxSystem.push_back(path);
  }
  auto withLinuxSystem = [&](std::vector<std::string> own) {
    own.insert(own.begin(), linuxSystem.begin(), linuxSystem.end());
    return own;
  };
  std::string adobe = home + "/Library/Application Support/Adobe/CoreSync/plugins/livetype";

  struct Case {
    const char* name;
    std::string os;
    std::string home;
    std::vector<const char*> folders;  // made below home before the call
    std::vector<const char*> files;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"macos without Library/Fonts", "macos", home, {"Library/Application Support/Adobe/CoreSync/plugins/livetype"},
       {}, {adobe}},
      {"macos with both", "macos", home,
       {"Library/Fonts", "Library/Application Support/Adobe/CoreSync/plugins/livetype"},
       {},
       {home + "/Library/Fonts", adobe}},
      {"macos, home with a trailing slash", "macos", home + "/", {"Library/Fonts"}, {}, {home + "/Library/Fonts"}},
      {"linux", "linux", home, {".fonts", ".local/share/fonts"}, {},
       withLinuxSystem({home + "/.local/share/fonts", home + "/.fonts"})},
      {"any other system is linux", "freebsd", home, {".fonts"}, {}, withLinuxSystem({home + "/.fonts"})},
      {"a file is an existing candidate too", "linux", home, {}, {".fonts"}, withLinuxSystem({home + "/.fonts"})},
      {"no home folder", "linux", "", {".fonts"}, {}, linuxSystem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::create_directories(home);
    for (const char* made : c.folders) fs::create_directories(home + "/" + made);
    for (const char* made : c.files) std::ofstream(home + "/" + made) << "x";
    EXPECT_EQ(FontFolders(Env{c.os, c.home, {}}), c.want);
  }
}

using FontFoldersInWorkingFolder = InWorkingFolder;

TEST_F(FontFoldersInWorkingFolder, NoHomeMeansNoFoldersRelativeToTheWorkingFolder) {
  folder(".fonts");
  folder(".local/share/fonts");
  folder("Library/Fonts");
  folder("AppData\\Local\\Microsoft\\Windows\\Fonts");
  folder("AppData\\Roaming\\Adobe\\CoreSync\\plugins\\livetype");
  for (const char* os : {"linux", "macos"}) {
    for (const std::string& path : FontFolders(Env{os, "", {}})) {
      EXPECT_EQ(path.front(), '/') << os;
    }
  }
  Env windows{"windows", "", {{"WINDIR", "W"}}};
  EXPECT_THAT(FontFolders(windows), IsEmpty());
  EXPECT_EQ(localAppData(windows), "");
  EXPECT_EQ(adobeFolder(windows), "");
  EXPECT_EQ(adobeFolder(Env{"macos", "", {}}), "");
}

TEST_F(FontFoldersInWorkingFolder, WindowsFoldersComeFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string home;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"WINDIR first", {{"WINDIR", "W"}, {"SystemRoot", "S"}}, "", {"W\\Fonts"}},
      {"WINDIR empty, SystemRoot set", {{"WINDIR", ""}, {"SystemRoot", "S"}}, "", {"S\\Fonts"}},
      {"both empty", {{"WINDIR", ""}, {"SystemRoot", ""}}, "", {"C:\\Windows\\Fonts"}},
      {"doubled separators and . parts cleaned", {{"WINDIR", "W\\\\.\\"}}, "", {"W\\Fonts"}},
      {"forward slashes are separators", {{"WINDIR", "W/"}}, "", {"W\\Fonts"}},
      {"LOCALAPPDATA and APPDATA",
       {{"WINDIR", "none"}, {"LOCALAPPDATA", "L"}, {"APPDATA", "R"}},
       "H",
       {"L\\Microsoft\\Windows\\Fonts", "R\\Adobe\\CoreSync\\plugins\\livetype"}},
      {"from the home folder",
       {{"WINDIR", "none"}, {"LOCALAPPDATA", ""}},
       "H",
       {"H\\AppData\\Local\\Microsoft\\Windows\\Fonts", "H\\AppData\\Roaming\\Adobe\\CoreSync\\plugins\\livetype"}},
  };
  for (const char* made : {"W\\Fonts", "S\\Fonts", "C:\\Windows\\Fonts", "L\\Microsoft\\Windows\\Fonts",
                           "R\\Adobe\\CoreSync\\plugins\\livetype", "H\\AppData\\Local\\Microsoft\\Windows\\Fonts",
                           "H\\AppData\\Roaming\\Adobe\\CoreSync\\plugins\\livetype"}) {
    folder(made);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FontFolders(Env{"windows", c.home, c.vars}), c.want);
  }
}

TEST(FolderPaths, WindowsFolderNames) {
  Env env{"windows", "C:\\Users\\a", {{"SystemRoot", "D:\\Win"}, {"LOCALAPPDATA", ""}}};
  EXPECT_EQ(windowsDir(env), "D:\\Win");
  EXPECT_EQ(windowsDir(Env{"windows", "", {}}), "C:\\Windows");
  EXPECT_EQ(localAppData(env), "C:\\Users\\a\\AppData\\Local");
  EXPECT_EQ(adobeFolder(env), "C:\\Users\\a\\AppData\\Roaming\\Adobe\\CoreSync\\plugins\\livetype");
  Env share{"windows", "\\\\host\\home\\a", {}};
  EXPECT_EQ(localAppData(share), "\\\\host\\home\\a\\AppData\\Local");
  EXPECT_EQ(adobeFolder(Env{"linux", "/home/a", {}}), "");
}

TEST(FolderPaths, Exists) {
  EXPECT_FALSE(exists(""));
  EXPECT_TRUE(exists("/"));
  EXPECT_TRUE(exists("/dev/null"));
  EXPECT_FALSE(exists("/nonexistent/folder"));
}

TEST(FolderPaths, MacAssets) {
  struct Case {
    const char* path;
    int depth;
    bool enter;
  };
  const Case cases[] = {
      {"/System/Library/AssetsV2/com_apple_MobileAsset_Font7", 0, true},
      {"/System/Library/AssetsV2/com_apple_MobileAsset_MacinTalkVoiceAssets", 0, false},
      {"/System/Library/AssetsV2/com_apple_MobileAsset_Font7/abc.asset", 1, true},
      {"/System/Library/AssetsV2/com_apple_MobileAsset_Font7/abc.asset/AssetData", 2, true},
      {"/System/Library/AssetsV2/anything", 3, true},
      {"/System/Library/Fonts/Supplemental", 0, true},
      {"/Library/Fonts/x", 0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(macAssets(c.path, c.depth), c.enter) << c.path << " " << c.depth;
}

using Walk = TempTree;

TEST_F(Walk, OrderIsLastRootFirstThenDepthFirst) {
  std::string a = folder("a");
  std::string b = folder("b");
  file("a/1.ttf");
  file("b/z.ttf");
  file("b/sub1/x.otf");
  file("b/sub2/y.otf");
  file("b/sub2/deeper/w.otf");
  file("b/B.ttf");
  file("b/a.ttf");
  file("b/\xc3\xa9.ttf");      // é, UTF-8
  file("b/\xff\xfe.ttf");      // not UTF-8: kept byte for byte
  file("b/noextension");
  EXPECT_THAT(walk8({a, b}),
              ElementsAre(b + "/B.ttf", b + "/a.ttf", b + "/noextension", b + "/z.ttf", b + "/\xc3\xa9.ttf",
                          b + "/\xff\xfe.ttf", b + "/sub2/y.otf", b + "/sub2/deeper/w.otf", b + "/sub1/x.otf",
                          a + "/1.ttf"));
}

TEST_F(Walk, RootsAreCleanedLikeJoinedPaths) {
  std::string a = folder("a");
  file("a/f.ttf");
  EXPECT_THAT(walk8({root_ + "//a/./"}), ElementsAre(a + "/f.ttf"));
}

TEST_F(Walk, LinksAreFollowedOnceAndReportedUnderTheLink) {
  std::string a = folder("a");
  std::string b = folder("b");
  file("b/in-b.ttf");
  file("a/real/in-real.ttf");
  file("elsewhere/target.ttf");
  link("a/file-link.ttf", at("elsewhere/target.ttf"));
  link("a/dangling.ttf", at("nothing-here"));
  link("a/to-b", b);              // b is walked first, as the last root
  link("a/z-to-real", a + "/real");  // taken before real/, the last-named first
  link("a/real/loop", a);
  link("a/real/self", ".");
  ::mkfifo(at("a/pipe").c_str(), 0600);
  const Walked walked = walk({a, b}, 8, 50000, nullptr);
  EXPECT_THAT(walked.files, ElementsAre(b + "/in-b.ttf", a + "/file-link.ttf", a + "/z-to-real/in-real.ttf"));
  EXPECT_EQ(walked.unread, 0);  // a dangling link or a loop is no gap in the walk
}

TEST_F(Walk, StopsEightLevelsBelowARoot) {
  std::string path = "r";
  std::vector<std::string> want;
  for (int depth = 0; depth <= 9; ++depth) {
    want.push_back(file(path + "/f" + std::to_string(depth)));
    path += "/" + std::to_string(depth + 1);
  }
  want.pop_back();  // the folder nine levels down is neither entered nor listed
  auto got = walk8({at("r")});
  EXPECT_THAT(got, ElementsAreArray(want));

  std::vector<std::pair<std::string, int>> asked;
  walk({at("r")}, 8, 50000, [&](const std::string& sub, int depth) {
    asked.emplace_back(sub.substr(root_.size()), depth);
    return depth < 2;
  });
  EXPECT_THAT(asked, ElementsAre(std::pair<std::string, int>{"/r/1", 0}, std::pair<std::string, int>{"/r/1/2", 1},
                                 std::pair<std::string, int>{"/r/1/2/3", 2}));
}

TEST_F(Walk, TheLimitIsLookedAtBeforeEachFolder) {
  std::string first = folder("first");
  std::string last = folder("last");
  file("first/f.ttf");
  file("last/sub/s.ttf");
  for (int i = 0; i < 12; ++i) file("last/" + std::to_string(100 + i) + ".ttf");
  auto got = walk8({first, last}, 10);
  EXPECT_EQ(got.size(), 12u);  // the whole top folder of the last root, nothing else
  EXPECT_EQ(got.back(), last + "/111.ttf");

  got = walk8({first, last}, 13);
  EXPECT_EQ(got.size(), 13u);  // the subfolder was taken; the other root was not
  EXPECT_EQ(got.back(), last + "/sub/s.ttf");

  EXPECT_THAT(walk8({first, last}, 0), IsEmpty());
}

TEST_F(Walk, FoldersThatCannotBeListedArePassedOver) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may list any folder";
  std::string a = folder("a");
  file("a/closed/f.ttf");
  file("a/open.ttf");
  ASSERT_EQ(::chmod(at("a/closed").c_str(), 0), 0);
  const Walked walked = walk({a}, 8, 50000, nullptr);
  EXPECT_THAT(walked.files, ElementsAre(a + "/open.ttf"));
  EXPECT_EQ(walked.unread, 0);  // no permission is for good: the walk is whole without it
  ::chmod(at("a/closed").c_str(), 0700);
}

// Out of descriptors (as with many clients connected), a folder cannot be
// listed now but may hold anything: the walk says how many it missed.
TEST_F(Walk, FoldersNotListedForWantOfDescriptorsAreCounted) {
  std::string a = folder("a");
  std::string b = folder("b");
  file("a/f.ttf");
  file("b/g.ttf");
  Walked scarce;
  {
    testing::ScarceDescriptors none(0);
    scarce = walk({a, b}, 8, 50000, nullptr);
  }
  EXPECT_THAT(scarce.files, IsEmpty());
  EXPECT_EQ(scarce.unread, 2);
  const Walked plenty = walk({a, b}, 8, 50000, nullptr);
  EXPECT_THAT(plenty.files, ElementsAre(b + "/g.ttf", a + "/f.ttf"));
  EXPECT_EQ(plenty.unread, 0);
}

TEST_F(Walk, MissingRootsAndFilesAsRootsGiveNothing) {
  std::string f = file("lone.ttf");
  EXPECT_THAT(walk8({at("missing"), f, ""}), IsEmpty());
}

}  // namespace
}  // namespace quillery::fonts
