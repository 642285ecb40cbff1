#include "app/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/font_writer.h"
#include "support/program.h"

namespace quillery::app {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// Files in the folder other than `except`: what a write left behind.
std::vector<std::string> leftovers(const std::string& folder, const std::string& except) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename() != except) names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(MakeOwnFolder, MakesItPrivateAndLeavesTheFoldersAboveAndLinksAlone) {
  const testing::TempDir home;
  const fs::path shared = home.path() + "/share";
  fs::create_directories(shared / "ours");
  fs::permissions(shared, fs::perms(0755));
  fs::permissions(shared / "ours", fs::perms(0755));
  makeOwnFolder((shared / "ours").string());
  EXPECT_EQ(fs::status(shared / "ours").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(shared).permissions(), fs::perms(0755));

  makeOwnFolder((shared / "new/ours").string());
  EXPECT_EQ(fs::status(shared / "new/ours").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(shared / "new").permissions(), fs::perms(0700));

  // A link in the folder's place: what it names keeps its mode.
  fs::create_directories(shared / "elsewhere");
  fs::permissions(shared / "elsewhere", fs::perms(0755));
  fs::create_directory_symlink(shared / "elsewhere", shared / "linked");
  makeOwnFolder((shared / "linked").string());
  EXPECT_EQ(fs::status(shared / "elsewhere").permissions(), fs::perms(0755));
}

TEST(WriteFileWithMode, ReplacesAPlainFileWithTheModeAsked) {
  testing::TempDir dir;
  const std::string path = dir.write("own", testing::ByteVector(100, 'o'));
  fs::permissions(path, fs::perms::all);
  ASSERT_TRUE(writeFileWithMode(path, "new", 0600));
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(writeFileWithMode(dir.path() + "/made", "", 0644));
  EXPECT_EQ(fs::status(dir.path() + "/made").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(leftovers(dir.path(), "own"), std::vector<std::string>{"made"});
}

TEST(WriteFileWithMode, ALinkInItsPlaceIsLeftAloneAndSoIsWhatItNames) {
  testing::TempDir dir;
  const std::string victim = dir.write("victim", testing::ByteVector(5, 'v'));
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const fs::perms mode = fs::status(victim).permissions();
  const std::string path = dir.path() + "/helper.pid";
  fs::create_symlink(victim, path);
  const Expected<void> written = writePrivateFile(path, "123");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().text.find("not a plain file"), std::string::npos) << written.error().text;
  EXPECT_EQ(slurp(victim), "vvvvv");
  EXPECT_EQ(fs::status(victim).permissions(), mode);
  EXPECT_TRUE(fs::is_symlink(path));
  // A hard link in its place: the name is replaced, the other file keeps its bytes.
  fs::remove(path);
  fs::create_hard_link(victim, path);
  ASSERT_TRUE(writePrivateFile(path, "123"));
  EXPECT_EQ(slurp(victim), "vvvvv");
  EXPECT_EQ(slurp(path), "123");
}

TEST(WriteFileWithMode, AFullDiskLeavesTheOldFileWhole) {
  testing::TempDir dir;
  const std::string path = dir.write("helper.pid", testing::ByteVector{'4', '2'});
  // A file size limit of 0 fails every write as a full disk does; SIGXFSZ
  // ignored makes it an error instead of the end of the test.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto xfsz = ::signal(SIGXFSZ, SIG_IGN);
  rlimit none = before;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  const Expected<void> written = writePrivateFile(path, "1234567");
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, xfsz);
  EXPECT_FALSE(written);
  EXPECT_EQ(slurp(path), "42");
  EXPECT_TRUE(leftovers(dir.path(), "helper.pid").empty());
}

TEST(OpenOwnFile, OnlyAPlainFileOfOneNameOpens) {
  testing::TempDir dir;
  const std::string plain = dir.write("plain", testing::ByteVector(3, 'p'));
  EXPECT_TRUE(openOwnFile(plain, O_RDONLY));
  EXPECT_TRUE(openOwnFile(dir.path() + "/new", O_WRONLY | O_CREAT));
  EXPECT_EQ(fs::status(dir.path() + "/new").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(plain, dir.path() + "/link");
  fs::create_symlink(dir.path() + "/nowhere", dir.path() + "/dangling");
  fs::create_hard_link(plain, dir.path() + "/second");
  ASSERT_EQ(::mkfifo((dir.path() + "/pipe").c_str(), 0600), 0);
  // "plain" too, once "second" is another name of it.
  for (const std::string name : {"link", "dangling", "second", "pipe", "plain"}) {
    SCOPED_TRACE(name);
    const Expected<Fd> file = openOwnFile(dir.path() + "/" + name, O_RDWR | O_CREAT);
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().text.find("left alone"), std::string::npos) << file.error().text;
  }
  EXPECT_FALSE(fs::exists(dir.path() + "/nowhere"));
  EXPECT_EQ(slurp(plain), "ppp");
}

}  // namespace
}  // namespace quillery::app
