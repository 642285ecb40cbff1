#include "app/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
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

TEST(Batch, CloseWritesWhatIsCollectedAndTakesNoMore) {
  testing::FakeTimers timers;
  testing::LogLines out;
  auto batch = newBatch(out.logger(), timers);
  batch->add("file", "A");
  batch->add("record", "B");
  batch->close();
  EXPECT_EQ(out.all(), (Strings{"Handed the description of 1 font to the page: B",
                                "Handed the font file of 1 font to the page: A"}));
  batch->add("file", "C");
  timers.advance(10s);
  EXPECT_EQ(out.all().size(), 2u);  // nothing after the close, not even when the timer falls due
  batch->close();
  EXPECT_EQ(out.all().size(), 2u);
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
    threads.emplace_back([&, t] {
      // Each message its own, so that none is counted as a repeat.
      for (int i = 0; i < 50; ++i) log.print(message + std::to_string(t * 100 + i));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::istringstream lines(slurp(file()));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_EQ(line.substr(20, message.size()), message);
    ASSERT_LE(line.size(), 20 + message.size() + 3);
  }
  EXPECT_EQ(count, 400);
}

TEST_F(OpenLog, ALinkOrOtherFileInItsPlaceIsLeftAloneAndSaidSo) {
  // Another file of the person's, larger than the log's limit, so that the
  // emptying at start would show as well as the lines.
  const std::string victim = home_.write("victim", testing::ByteVector(kMaxLogSize + 10, 'v'));
  const fs::perms mode = fs::status(victim).permissions();
  fs::create_directories(fs::path(file()).parent_path());
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"link to a file", [&] { fs::create_symlink(victim, file()); }},
      {"link to no file yet", [&] { fs::create_symlink(home_.path() + "/made-through-the-link", file()); }},
      {"hard link", [&] { fs::create_hard_link(victim, file()); }},
      {"pipe", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(errPath());
    c.plant();
    const fs::file_status planted = fs::symlink_status(file());
    logOnce(file(), true, "still said");
    EXPECT_EQ(fs::file_size(victim), kMaxLogSize + 10);
    EXPECT_EQ(slurp(victim), std::string(kMaxLogSize + 10, 'v'));
    EXPECT_EQ(fs::status(victim).permissions(), mode);
    EXPECT_FALSE(fs::exists(home_.path() + "/made-through-the-link"));
    EXPECT_EQ(fs::symlink_status(file()).type(), planted.type());  // still there, as it was
    const std::string err = slurp(errPath());
    EXPECT_NE(err.find(" The log file is not written ("), std::string::npos) << err;
    EXPECT_NE(err.find("): the lines go to standard error.\n"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with(" still said\n")) << err;
    fs::remove(file());
  }
}

TEST_F(OpenLog, ARepeatedLineIsCountedNotWritten) {
  {
    Logger log = openLogAt(file(), true, -1);
    log.print("first");
    for (int i = 0; i < 1000; ++i) log.print("The page read the list of installed fonts (3 families).");
    log.print("other");
    log.print("once");
    log.print("once");
    log.print("last");
    log.print("last");
  }  // the count of a repeat at the end is written when the log closes
  std::vector<std::string> messages;
  std::istringstream lines(slurp(file()));
  for (std::string line; std::getline(lines, line);) messages.push_back(line.substr(20));
  EXPECT_EQ(messages, (Strings{"first", "The page read the list of installed fonts (3 families).",
                               "The line above came 999 more times.", "other", "once",
                               "The line above came 1 more time.", "last", "The line above came 1 more time."}));
}

TEST_F(OpenLog, WhileRunningItTurnsOverIntoOneOlderCopy) {
  // Written out, so that a changed bound shows.
  constexpr std::size_t kBound = 2 * 1024 * 1024;
  const std::string older = file() + ".1";
  EXPECT_EQ(olderLogPath(file()), older);
  const std::string filler(1000, 'f');
  constexpr int kLines = 5000;  // about 5 MB: two turn-overs
  {
    Logger log = openLogAt(file(), true, -1);
    for (int i = 0; i < kLines; ++i) log.print(std::to_string(i) + " " + filler);
  }
  EXPECT_LE(fs::file_size(file()), kBound);
  EXPECT_LE(fs::file_size(older), kBound);
  EXPECT_GT(fs::file_size(older), kBound - 1100);  // full up to the line that did not fit
  EXPECT_EQ(fs::status(older).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The older copy and the file hold the last lines, in order, none lost.
  std::istringstream lines(slurp(older) + slurp(file()));
  std::vector<int> numbers;
  for (std::string line; std::getline(lines, line);) numbers.push_back(std::stoi(line.substr(20)));
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), kLines - 1);
  for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1);
  EXPECT_GT(numbers.size(), kBound / 1100);  // at least the older copy's
}

}  // namespace
}  // namespace quillery::app
