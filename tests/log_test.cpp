#include "app/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_timers.h"
#include "support/font_writer.h"
#include "support/program.h"
#include "support/log_lines.h"

namespace quillery::app {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

struct Read {
  std::string kind;
  std::string name;
};

TEST(Batch, OneLinePerKindRecordsFirstAfterTheDelay) {
  struct Case {
    std::string name;
    std::vector<Read> reads;
    Strings lines;
  };
  const std::vector<Read> seven{{"file", "A"}, {"file", "B"}, {"file", "C"}, {"file", "D"},
                                {"file", "E"}, {"file", "F"}, {"file", "G"}};
  std::vector<Read> six(seven.begin(), seven.end() - 1);
  std::vector<Read> eight = seven;
  eight.push_back({"file", "H"});
  const Case cases[] = {
      {"one record", {{"record", "Inter Bold"}}, {"Handed the description of 1 font to the page: Inter Bold"}},
      {"one file", {{"file", "Inter Bold"}}, {"Handed the font file of 1 font to the page: Inter Bold"}},
      {"file before record",
       {{"file", "B"}, {"record", "A"}, {"file", "C"}},
       {"Handed the description of 1 font to the page: A", "Handed the font files of 2 fonts to the page: B, C"}},
      {"six names, no tail", six, {"Handed the font files of 6 fonts to the page: A, B, C, D, E, F"}},
      {"seven", seven, {"Handed the font files of 7 fonts to the page: A, B, C, D, E, F and 1 more"}},
      {"eight", eight, {"Handed the font files of 8 fonts to the page: A, B, C, D, E, F and 2 more"}},
      {"repeats count",
       {{"record", "X"}, {"record", "X"}, {"record", "X"}},
       {"Handed the description of 3 fonts to the page: X, X, X"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeTimers timers;
    testing::LogLines out;
    auto batch = newBatch(out.logger(), timers);
    for (const Read& read : c.reads) batch->add(read.kind, read.name);
    EXPECT_EQ(timers.pending(), 1u);  // one timer per batch, however many reads
    timers.advance(1499ms);
    EXPECT_TRUE(out.all().empty());
    timers.advance(1ms);
    EXPECT_EQ(out.all(), c.lines);
  }
}

TEST(Batch, TheFirstReadFixesWhenTheBatchIsWritten) {
  testing::FakeTimers timers;
  testing::LogLines out;
  auto batch = newBatch(out.logger(), timers);
  batch->add("record", "A");
  timers.advance(1400ms);
  batch->add("record", "B");  // joins: the timer is not restarted
  timers.advance(100ms);
  EXPECT_EQ(out.all(), Strings{"Handed the description of 2 fonts to the page: A, B"});
  timers.advance(100ms);
  batch->add("record", "C");  // 1.6 s after the first: a batch of its own
  timers.advance(1499ms);
  EXPECT_EQ(out.all().size(), 1u);
  timers.advance(1ms);
  EXPECT_EQ(out.all().back(), "Handed the description of 1 font to the page: C");
  timers.advance(10s);
  EXPECT_EQ(out.all().size(), 2u);  // an empty batch writes nothing
}

TEST(Batch, AFlushDueAfterTheBatchIsGoneDoesNothing) {
  testing::FakeTimers timers;
  testing::LogLines out;
  newBatch(out.logger(), timers)->add("file", "A");
  timers.advance(2s);
  EXPECT_TRUE(out.all().empty());
}

TEST(Batch, ReadsFromManyThreadsAllCounted) {
  testing::FakeTimers timers;
  testing::LogLines out;
  auto batch = newBatch(out.logger(), timers);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) batch->add("file", "F");
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(timers.pending(), 1u);
  timers.advance(1500ms);
  EXPECT_EQ(out.all(), Strings{"Handed the font files of 800 fonts to the page: F, F, F, F, F, F and 794 more"});
}

TEST(FaceName, FallsBackInOrder) {
  auto face = [](std::string family, std::string style, std::string full, std::string postscript) {
    fonts::Face f;
    f.Path = "/fonts/dir/Some File.otf";
    f.Family = std::move(family);
    f.Style = std::move(style);
    f.FullName = std::move(full);
    f.PostscriptName = std::move(postscript);
    return f;
  };
  EXPECT_EQ(faceName(face("Inter", "Bold", "Inter Bold Full", "Inter-Bold")), "Inter Bold");
  EXPECT_EQ(faceName(face("Inter", "", "Inter Full", "Inter-Bold")), "Inter Full");
  EXPECT_EQ(faceName(face("", "Bold", "", "Inter-Bold")), "Inter-Bold");
  EXPECT_EQ(faceName(face("", "", "", "")), "Some File.otf");
  EXPECT_EQ(plural(0), "0 fonts");
  EXPECT_EQ(plural(1), "1 font");
  EXPECT_EQ(plural(2), "2 fonts");
}

TEST(LogLine, DateAndTimePrefix) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 2;
  local.tm_hour = 3;
  local.tm_min = 4;
  local.tm_sec = 5;
  EXPECT_EQ(logLine(local, "Stopped."), "2026/01/02 03:04:05 Stopped.\n");
  EXPECT_EQ(logLine(local, "Two\n"), "2026/01/02 03:04:05 Two\n");
}

class OpenLog : public ::testing::Test {
 protected:
  std::string file() const { return home_.path() + "/Library/Logs/Quillery/Quillery Helper.log"; }
  std::string errPath() const { return home_.path() + "/stderr"; }
  // Writes `message` through a logger opened as the program would, with a
  // file standing in for standard error.
  void logOnce(const std::string& path, bool serve, const std::string& message) const {
    const int err = ::open(errPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    openLogAt(path, serve, err).print(message);
    ::close(err);
  }
  testing::TempDir home_;
};

TEST_F(OpenLog, PathModesAndDestinations) {
  fonts::Env env;
  env.Home = home_.path();
  EXPECT_EQ(logPath(env), file());

  logOnce(file(), true, "serving");
  EXPECT_EQ(slurp(errPath()), "");
  logOnce(file(), false, "opened");
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d opened\n)");
  EXPECT_TRUE(std::regex_match(slurp(errPath()), line)) << slurp(errPath());
  const std::string text = slurp(file());
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(.{20}serving\n.{20}opened\n)"))) << text;

  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fs::path(file()).parent_path()).permissions(), fs::perms::owner_all);
}

TEST_F(OpenLog, UnwritableFolderLeavesStandardErrorAlone) {
  // A file where a folder should be: no folder can be made, even by root.
  testing::TempDir other;
  other.write("Library", {});
  logOnce(other.path() + "/Library/Logs/Quillery/Quillery Helper.log", true, "still said");
  EXPECT_TRUE(slurp(errPath()).ends_with(" still said\n")) << slurp(errPath());
}

TEST_F(OpenLog, EmptiedOnlyWhenLargerThanOneMebibyte) {
  // Written out rather than taken from the program's constant, so that a
  // changed limit shows.
  constexpr std::size_t kMebibyte = 1024 * 1024;
  for (const std::size_t size : {kMebibyte, kMebibyte + 1}) {
    SCOPED_TRACE(size);
    home_.write("Library/Logs/Quillery/Quillery Helper.log", testing::ByteVector(size, 'x'));
    logOnce(file(), true, "next");
    const std::size_t kept = size == kMebibyte ? size : 0;
    EXPECT_EQ(fs::file_size(file()), kept + 25);  // the prefix is 20 bytes, then "next\n"
  }
}

TEST_F(OpenLog, WholeLinesFromManyThreads) {
  Logger log = openLogAt(file(), true, -1);
  const std::string message(3000, 'm');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) log.print(message);
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::istringstream lines(slurp(file()));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) ASSERT_EQ(line.substr(20), message);
  EXPECT_EQ(count, 400);
}

}  // namespace
}  // namespace quillery::app
