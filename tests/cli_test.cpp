// The real program, started as a user would start it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "app/options.h"
#include "support/font_writer.h"

extern char** environ;

namespace quillery::app {
namespace {

using Strings = std::vector<std::string>;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs the program with `args` and HOME set to `home`; both output streams
// go to files so that neither can block the other.
Ran runProgram(const Strings& args, const std::string& home) {
  const testing::TempDir folder;
  const std::string out = folder.path() + "/out";
  const std::string err = folder.path() + "/err";

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("HOME=")) environment.emplace_back(*entry);
  }
  environment.push_back("HOME=" + home);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string program = QUILLERY_BINARY;
  std::vector<std::string> argStore = args;
  std::vector<char*> argv{program.data()};
  for (std::string& arg : argStore) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Ran ran;
  if (started != 0) return ran;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ran.out = slurp(out);
  ran.err = slurp(err);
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
  for (const Strings& args : {Strings{"-serve"}, Strings{"--uninstall", "--serve"}, Strings{}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Ran ran = run(args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_NE(ran.err.find("is not available in this build yet."), std::string::npos) << ran.err;
  }
  EXPECT_NE(run({"--uninstall", "--serve"}).err.find("--uninstall"), std::string::npos);
  EXPECT_NE(run({"--serve"}).err.find("--serve"), std::string::npos);

  // The app record comes with its data folder, private to the user.
  struct stat info {};
  ASSERT_EQ(stat((home_.path() + "/Library/Application Support/Quillery Helper").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace quillery::app
