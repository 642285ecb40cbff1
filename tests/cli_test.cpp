// The real program, started as a user would start it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/options.h"
#include "support/font_writer.h"
#include "support/program.h"

namespace quillery::app {
namespace {

using Strings = std::vector<std::string>;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with `args` and HOME set to `home`, to its end.
Ran runProgram(const Strings& args, const std::string& home) {
  testing::Program program(args, home);
  Ran ran;
  ran.status = program.wait();
  ran.out = program.out();
  ran.err = program.err();
  return ran;
}

class Cli : public ::testing::Test {
 protected:
  Ran run(const Strings& args) const { return runProgram(args, home_.path()); }
  testing::TempDir home_;
};

TEST_F(Cli, VersionWinsOverEveryOtherMode) {
  for (const Strings& args : {Strings{"--version"}, Strings{"-version", "--list"}, Strings{"--list", "--version"},
                              Strings{"-psn_0_123456", "--serve", "--version", "--uninstall"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Ran ran = run(args);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "0.1.3\n");
    EXPECT_EQ(ran.err, "");
  }
}

TEST_F(Cli, HelpGoesToStandardErrorWithStatus0) {
  const Ran ran = run({"--help"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, usage(QUILLERY_BINARY));
  EXPECT_TRUE(ran.err.starts_with("Usage of " + std::string(QUILLERY_BINARY) + ":\n  -allow-origin value\n"));
}

TEST_F(Cli, CommandLineErrorsEndWithStatus2) {
  struct Case {
    Strings args;
    std::string message;
  };
  const Case cases[] = {
      {{"--port=x"}, "invalid value \"x\" for flag -port: parse error"},
      {{"-psn"}, "flag provided but not defined: -psn"},
      {{"--allow-origin", "localhost:8787"},
       "invalid value \"localhost:8787\" for flag -allow-origin: an origin such as http://localhost:8787, not "
       "localhost:8787"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Ran ran = run(c.args);
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.message + "\n" + usage(QUILLERY_BINARY));
  }
}

TEST_F(Cli, ModesNotBuiltYetSaySoAndFail) {
  for (const Strings& args : {Strings{"--uninstall", "--serve"}, Strings{}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Ran ran = run(args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_NE(ran.err.find("is not available in this build yet."), std::string::npos) << ran.err;
  }
  EXPECT_NE(run({"--uninstall", "--serve"}).err.find("--uninstall"), std::string::npos);

  // The app record comes with its data folder, private to the user.
  struct stat info {};
  ASSERT_EQ(stat((home_.path() + "/Library/Application Support/Quillery Helper").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace quillery::app
