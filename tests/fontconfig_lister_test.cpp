// The program's own fontconfig lister, started as the program starts it, over
// a fontconfig of the test's own: what it lists, when it lists again, and a
// lister held up by a named pipe in a font folder (as by a file on a stalled
// mount), which blocks in open() for good while the program must not.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/process.h"
#include "fonts/fontconfig.h"
#include "fonts/fontconfig_memory.h"
#include "fonts/fontconfig_wire.h"
#include "support/font_writer.h"
#include "support/program.h"

namespace quillery::fonts {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class FontconfigLister : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() + "/fonts.conf")
        << "<?xml version=\"1.0\"?>\n<fontconfig><dir>" << fonts() << "</dir><cachedir>" << dir_.path()
        << "/cache</cachedir></fontconfig>\n";
    ::setenv("FONTCONFIG_FILE", (dir_.path() + "/fonts.conf").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("FONTCONFIG_FILE"); }

  std::string fonts() const { return dir_.path() + "/fonts"; }
  std::string face(const std::string& name, std::string_view family) const {
    return dir_.write("fonts/" + name, testing::sfnt(testing::listedFace(family)));
  }
  std::unique_ptr<FontconfigSource> lister(std::chrono::milliseconds deadline = kFontconfigDeadline,
                                           bool copy = false, ListMemory memory = {}) const {
    return fontconfigLister(testing::programUnderTest(), {std::string(kListerArgument)}, deadline, copy,
                            std::move(memory));
  }

  // No child of this process is left, running or to be reaped.
  static void expectNoChild() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  testing::TempDir dir_;
};

// Names of any bytes come back whole, each file once (a collection's faces
// share one), sorted bytewise; the configured folders before them.
TEST_F(FontconfigLister, ListsEveryFileOnceWithItsNameWhole) {
  const std::string plain = face("b.ttf", "Lister Plain");
  const std::string odd = face("line\nbreak 'quoted' \\ \xff\xfe.ttf", "Lister Odd");
  const std::string collection = dir_.write(
      "fonts/A.ttc", testing::collection({testing::listedFace("Lister One"), testing::listedFace("Lister Two")}));
  // The program started again, and a copy of this process (one thread).
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "a copy" : "the program");
    std::vector<std::string> told;
    const FontconfigList got =
        lister(kFontconfigDeadline, copy)->list([&](const std::vector<std::string>& folders) { told = folders; }, {});
    ASSERT_TRUE(got.files) << got.failed;
    EXPECT_THAT(*got.files, ElementsAre(collection, plain, odd));
    // Told unless the list came with them.
    EXPECT_THAT(told, ::testing::AnyOf(::testing::IsEmpty(), ElementsAre(fonts())));
    expectNoChild();
  }
}

// The lister's answer on the wire: the configured folders, then the files
// (here one), then its end; the stamps, when the fixture has aged enough to
// send them, between the files and the end.
TEST_F(FontconfigLister, AnswersWithItsFoldersThenItsFilesThenItsEnd) {
  const std::string mine = face("mine.ttf", "Lister Wire");
  auto tool = RunningTool::start(testing::programUnderTest(), {std::string(kListerArgument)});
  ASSERT_TRUE(tool) << tool.error().text;
  const auto answer = [&] {
    EXPECT_TRUE(writeAll(tool->input(), std::string_view(&wire::kAsk, 1)));
    std::vector<std::string> frames;
    wire::Reader reader;
    char buffer[4096];
    bool stamped = false;
    while (frames.empty() || frames.back()[0] != wire::kEnd) {
      const ssize_t n = ::read(tool->output(), buffer, sizeof buffer);
      if (n <= 0) break;
      reader.add(std::string_view(buffer, static_cast<std::size_t>(n)));
      wire::Reader::Frame frame{};
      while (reader.next(frame)) {
        if (frame.kind == wire::kStamp) {
          stamped = true;
        } else {
          EXPECT_FALSE(stamped && frame.kind != wire::kEnd) << "a stamp before " << frame.kind;
          frames.push_back(frame.kind + std::string(frame.bytes));
        }
      }
    }
    return frames;
  };
  EXPECT_THAT(answer(), ElementsAre(wire::kFolder + fonts(), wire::kFile + mine, std::string(1, wire::kEnd)));
}

// The last list is given again while nothing fontconfig reads has changed,
// also to a later run through the memory kept between runs, and made again
// once a font folder has changed: a font added, or one removed.
TEST_F(FontconfigLister, ListsAgainOnlyWhatChanged) {
  const std::string first = face("a.ttf", "Lister First");
  // A folder changed within a few seconds of a list is not taken as
  // settled (a file system may keep whole seconds): this one is let age.
  std::this_thread::sleep_for(3100ms);
  std::optional<std::string> kept;
  const ListMemory memory{[&] { return kept; }, [&](std::string_view bytes) { kept = std::string(bytes); }};
  const auto source = lister(kFontconfigDeadline, false, memory);
  const FontconfigList before = source->list({}, {});
  ASSERT_TRUE(before.files) << before.failed;
  EXPECT_THAT(*before.files, ElementsAre(first));
  const FontconfigList same = source->list({}, {});
  EXPECT_EQ(same.files, before.files) << "not the last list itself";

  // A later run that cannot start a lister lists from the memory alone,
  // until a font is added.
  const auto later = fontconfigLister("/nonexistent/lister", {}, kFontconfigDeadline, false, memory);
  const FontconfigList remembered = later->list({}, {});
  ASSERT_TRUE(remembered.files) << remembered.failed;
  EXPECT_THAT(*remembered.files, ElementsAre(first));

  const std::string second = face("b.ttf", "Lister Second");
  EXPECT_EQ(later->list({}, {}).failed, "its lister could not be started");
  const FontconfigList added = source->list({}, {});
  ASSERT_TRUE(added.files) << added.failed;
  EXPECT_THAT(*added.files, ElementsAre(first, second));
  // Changed just now, so not settled: listed again, and still right.
  const FontconfigList again = source->list({}, {});
  ASSERT_TRUE(again.files) << again.failed;
  EXPECT_THAT(*again.files, ElementsAre(first, second));

  ASSERT_EQ(::unlink(first.c_str()), 0);
  const FontconfigList removed = source->list({}, {});
  ASSERT_TRUE(removed.files) << removed.failed;
  EXPECT_THAT(*removed.files, ElementsAre(second));
}

// A kept list comes back only whole, in order and made with the same key:
// anything else (a file cut short, another environment, a file edited by
// hand) is no list, and fontconfig is asked again.
TEST(KeptList, IsTakenBackOnlyWhole) {
  const std::string key = keptListKey();
  const Stamp absent = Stamp::of("/nonexistent/fonts.conf");
  Stamp present = Stamp::of("/");
  ASSERT_TRUE(present.present);
  const KeptList kept{std::make_shared<const std::vector<std::string>>(
                          std::vector<std::string>{"/fonts/a\nb.ttf", "/fonts/b.ttf", "/fonts/\xff.otf"}),
                      {present, absent}};
  const std::string bytes = encodeKept(kept, key);
  const std::optional<KeptList> back = decodeKept(bytes, key);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->files, *kept.files);
  EXPECT_EQ(back->stamps, kept.stamps);

  for (std::size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_FALSE(decodeKept(bytes.substr(0, size), key)) << "cut at " << size;
  }
  EXPECT_FALSE(decodeKept(bytes + "E", key)) << "more after its end";
  std::string endWithBytes = bytes.substr(0, bytes.size() - 5);
  wire::put(endWithBytes, wire::kEnd, "x");
  EXPECT_FALSE(decodeKept(endWithBytes, key)) << "an end that says something";
  EXPECT_FALSE(decodeKept(bytes, key + "HOME=/elsewhere\n")) << "another environment";
  const auto files = [](std::vector<std::string> names) {
    return std::make_shared<const std::vector<std::string>>(std::move(names));
  };
  EXPECT_FALSE(decodeKept(encodeKept({files({"/b.ttf", "/a.ttf"}), {present}}, key), key)) << "out of order";
  EXPECT_FALSE(decodeKept(encodeKept({files({"/a.ttf", "/a.ttf"}), {present}}, key), key)) << "twice";
  EXPECT_FALSE(decodeKept(encodeKept({files({"/a.ttf"}), {}}, key), key)) << "no stamp";
  std::string stamp = encodeStamp(absent);
  stamp[3] = 1;
  EXPECT_FALSE(decodeStamp(stamp)) << "an absent file with a size";
}

// The children of this process, from every thread's list of them.
std::vector<pid_t> children() {
  std::vector<pid_t> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  }
  return pids;
}

// A lister that ended between two lists (killed from outside) is started
// again, and the list is made as if nothing had happened.
TEST_F(FontconfigLister, AListerThatEndedBetweenListsIsStartedAgain) {
  const std::string mine = face("mine.ttf", "Lister Again");
  const auto source = lister();
  ASSERT_TRUE(source->list({}, {}).files);
  const std::vector<pid_t> started = children();
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(::kill(started[0], SIGKILL), 0);
  const FontconfigList again = source->list({}, {});
  ASSERT_TRUE(again.files) << again.failed;
  EXPECT_THAT(*again.files, ElementsAre(mine));
}

// A named pipe in an uncached font folder holds fontconfig in open(): the
// lister is killed and reaped at its deadline, and the next list starts a
// new one.
TEST_F(FontconfigLister, AStalledListerIsKilledAtItsDeadline) {
  const std::string mine = face("mine.ttf", "Lister Mine");
  const std::string pipe = fonts() + "/stalled.ttf";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto source = lister(1s);
  const FontconfigList stalled = source->list({}, {});
  EXPECT_FALSE(stalled.files);
  EXPECT_EQ(stalled.failed, "it gave no answer within 1 second");
  expectNoChild();

  ASSERT_EQ(::unlink(pipe.c_str()), 0);
  const FontconfigList next = source->list({}, {});
  ASSERT_TRUE(next.files) << next.failed;
  EXPECT_THAT(*next.files, ElementsAre(mine));
}

// A stop ends a stalled list at once, long before its deadline.
TEST_F(FontconfigLister, AStopEndsAStalledList) {
  ASSERT_EQ(::mkdir(fonts().c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((fonts() + "/stalled.ttf").c_str(), 0600), 0);
  const auto source = lister(10min);
  StopSource stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const FontconfigList got = source->list({}, stop.get_token());
  stopper.join();
  EXPECT_FALSE(got.files);
  EXPECT_EQ(got.failed, "the scan was stopped");
  expectNoChild();
}

}  // namespace
}  // namespace quillery::fonts
