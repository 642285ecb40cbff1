// The real fc-list held up by a named pipe in its font folder, as by a file
// on a stalled mount: it blocks in open() for good, and the program must not.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "fonts/installed.h"
#include "support/font_writer.h"

namespace quillery::fonts {
namespace {

using namespace std::chrono_literals;

class FontconfigStall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/fc-list", X_OK) != 0) GTEST_SKIP() << "no fc-list";
    ASSERT_EQ(::mkdir((dir_.path() + "/fonts").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((dir_.path() + "/fonts/stalled.ttf").c_str(), 0600), 0);
    std::ofstream(dir_.path() + "/fonts.conf")
        << "<?xml version=\"1.0\"?>\n<fontconfig><dir>" << dir_.path() << "/fonts</dir><cachedir>" << dir_.path()
        << "/cache</cachedir></fontconfig>\n";
    ::setenv("FONTCONFIG_FILE", (dir_.path() + "/fonts.conf").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("FONTCONFIG_FILE"); }

  // No child of this process is left, running or to be reaped.
  static void expectNoChild() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  testing::TempDir dir_;
};

TEST_F(FontconfigStall, TheToolIsKilledAndReapedAtItsDeadline) {
  std::string streamed;
  auto ran = systemTools().run("/usr/bin/fc-list", {"--format", std::string(kFontconfigFormat), ":", "file"}, 500ms,
                               [&](std::string_view piece) { streamed += piece; });
  ASSERT_TRUE(ran.has_value()) << ran.error().text;
  EXPECT_EQ(ran->status, -1);
  EXPECT_TRUE(streamed.empty());
  expectNoChild();
}

// The whole installed list: fontconfig is given up at its deadline and the
// folders are walked, with the reason kept for the log.
TEST_F(FontconfigStall, TheListComesFromTheFolders) {
  Env env{"linux", dir_.path(), {}};
  const InstalledList got = Installed(env, systemTools());
  EXPECT_EQ(got.how, "folders");
  EXPECT_EQ(got.fontconfigFailed, "fc-list was killed, or gave no answer within 10 seconds");
  expectNoChild();
}

}  // namespace
}  // namespace quillery::fonts
