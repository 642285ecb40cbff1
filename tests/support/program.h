// The real program started as a user would start it, for end-to-end tests:
// a temporary HOME with a fontconfig of its own, its output streams in files,
// signals sent by the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillery::testing {

// The program the end-to-end tests start: the one of this build, or the one
// QUILLERY_TEST_PROGRAM names (CI runs them against the release build too).
const std::string& programUnderTest();

// The family of the face that every test's own fontconfig lists.
inline constexpr const char* kFixtureFamily = "Program Fixture";

// Writes a fontconfig configuration of the test's own into `home` and gives
// its path. It names the home's two font folders and a folder beside the
// program's output files that holds one face of kFixtureFamily, so fontconfig
// lists neither the machine's fonts nor nothing at all (which would make the
// program walk the machine's font folders); its cache is kept in the home.
std::string ownFontconfig(const std::string& home);
// The file of that face.
std::string fixtureFontIn(const std::string& home);

// The identifier the program gives the face of the single-face file `path`.
std::string faceIdOf(const std::string& path);

// The environment the real program gets, as NAME=VALUE entries: this
// process's less the XDG base directory variables (so that they default to
// folders in `home`), HOME = `home`, FONTCONFIG_FILE = ownFontconfig(home)
// unless `env` names one, and `env` added to it or replacing entries.
std::vector<std::string> programEnvironment(const std::string& home,
                                            const std::map<std::string, std::string>& env = {});

class Program {
 public:
  // Starts the program with `args` and programEnvironment(home, env).
  // Standard output and error go to files in `home`.
  Program(const std::vector<std::string>& args, const std::string& home,
          const std::map<std::string, std::string>& env = {});
  // The same with `executable` in place of the program: a copy of it
  // elsewhere (in an app bundle), or a tool that starts it (setpriv).
  Program(const std::string& executable, const std::vector<std::string>& args, const std::string& home,
          const std::map<std::string, std::string>& env = {});
  // Kills the program if the test has not waited for it.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const;
  // Waits for the program to end: its exit status, or -1 when a signal
  // ended it (or it never started). One still running at the limit of
  // waitForChild fails the test, is killed and gives -1.
  int wait();
  std::string out() const;
  std::string err() const;

 private:
  std::string outPath_, errPath_;
  pid_t pid_ = -1;
};

// A program's start and end take far less even under the sanitizers on a
// slow machine: the limit only ends a failing test.
inline constexpr std::chrono::seconds kChildLimit{60};

// Waits at most `limit` for the child `pid` to end: its status as waitpid
// gives it, or nothing when it was still running (it is then killed and
// reaped, so that no test leaves it behind).
std::optional<int> waitForChild(pid_t pid, std::chrono::milliseconds limit = kChildLimit);

// The content of a file; empty when it cannot be read.
std::string slurp(const std::string& path);

// Reads `path` again and again until `done` holds for its content or
// `limit` passes; gives the last content read. The limit only bounds a
// failing test: a passing one goes on as soon as the file is ready.
std::string waitForFile(const std::string& path, const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));

// A port of 127.0.0.1 that was free a moment ago.
int freePort();

}  // namespace quillery::testing
