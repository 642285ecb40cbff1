// --list end to end: the real program with a home folder of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/system.h"
#include "helper/body.h"
#include "support/font_writer.h"
#include "support/program.h"

namespace quillery {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
  int status = -1;  // exit status, -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// A pipe whose reading end is closed before the program writes, as
// `--list | head -c 10` leaves it once head has its bytes.
constexpr const char* kClosedPipe = "closed pipe";

// Runs the program with `args` and testing::programEnvironment(home, extra)
// (a fontconfig of the test's own unless `extra` names one), SIGPIPE handled
// by default whatever the test runner set; standard output is collected, or
// goes to `outPath` (a file or kClosedPipe).
ProgramRun runProgram(const std::vector<std::string>& args, const std::string& home, const std::string& errPath,
               const char* outPath = nullptr, const std::map<std::string, std::string>& extra = {}) {
  std::vector<std::string> envText = testing::programEnvironment(home, extra);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argText{testing::programUnderTest()};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  ProgramRun run;
  const bool closedPipe = outPath != nullptr && std::string_view(outPath) == kClosedPipe;
  int pipeEnds[2] = {-1, -1};
  if ((!outPath || closedPipe) && !pipeCloseOnExec(pipeEnds)) return run;
  if (closedPipe) {
    close(pipeEnds[0]);
    pipeEnds[0] = -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (closedPipe) {
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  } else if (outPath) {
    posix_spawn_file_actions_addopen(&actions, 1, outPath, O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  }
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipeSignal);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const auto giveUp = std::chrono::steady_clock::now() + testing::kChildLimit;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (closedPipe) close(pipeEnds[1]);
  if (!outPath) {
    close(pipeEnds[1]);
    if (spawned == 0) {
      char buffer[65536];
      // Until the program's end, or the limit (the wait below says so).
      const auto left = [&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::int64_t>(ms.count(), 0));
      };
      pollfd readable{pipeEnds[0], POLLIN, 0};
      for (;;) {
        const int ready = ::poll(&readable, 1, left());
        const ssize_t n = ready > 0 ? read(pipeEnds[0], buffer, sizeof buffer) : ready;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.out.append(buffer, static_cast<std::size_t>(n));
      }
    }
    close(pipeEnds[0]);
  }
  if (spawned != 0) return run;
  const std::optional<int> status =
      testing::waitForChild(pid, std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now()));
  if (!status) ADD_FAILURE() << "the program did not end within " << testing::kChildLimit.count() << " s";
  if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
  std::ifstream err(errPath);
  std::stringstream text;
  text << err.rdbuf();
  run.err = text.str();
  return run;
}

// Every identifier that a face of a regular file under `folder` can have, by
// every path the program's walk may take, with `source`: links to folders
// are followed, as the walk follows them, but never into a folder already on
// the way down (`above`, resolved), which the walk would not enter twice
// either.
void addIdentifiers(const fs::path& folder, const std::string& source, std::map<std::string, std::string>& ids,
                    std::vector<fs::path>& above) {
  std::error_code ec;
  const fs::path real = fs::canonical(folder, ec);
  if (ec || std::find(above.begin(), above.end(), real) != above.end()) return;
  above.push_back(real);
  for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) {
      addIdentifiers(it->path(), source, ids, above);
    } else if (it->is_regular_file(ec)) {
      fonts::Face face;
      face.Path = it->path().string();
      for (std::int64_t index = -1; index < 64; ++index) {
        face.Index = index;
        ids[helper::FaceID(face)] = source;
      }
    }
  }
  above.pop_back();
}

void addIdentifiers(const fs::path& root, const std::string& source, std::map<std::string, std::string>& ids) {
  std::vector<fs::path> above;
  addIdentifiers(root, source, ids, above);
}

class ListFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    sans = home.write(".fonts/ListSans.ttf", testing::sfnt(testing::listedFace("List Sans")));
    serif = home.write(".local/share/fonts/ListSerif.ttf", testing::sfnt(testing::listedFace("List Serif")));
    errPath = home.path() + "/stderr.txt";
  }

  // A fontconfig file in the home folder holding `body`, with a cache folder
  // of the test's own so that no run sees another's cache.
  std::string fontconfigFile(const std::string& body) {
    const std::string path = home.path() + "/fonts.conf";
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                        << "<fontconfig>\n<cachedir>" << home.path() << "/.cache/fontconfig</cachedir>\n"
                        << body << "</fontconfig>\n";
    return path;
  }

  testing::TempDir home;
  std::string sans, serif, errPath;
};

// What --list gave: the identifiers of its faces with their source, and how
// the list was read.
struct Listed {
  std::string readFrom;
  std::map<std::string, std::string> sources;  // face identifier to source
};
Listed listedBy(const ProgramRun& run) {
  Listed listed;
  const nlohmann::json body = nlohmann::json::parse(run.out, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return listed;
  listed.readFrom = body.value("read_from", "");
  for (const nlohmann::json& family : body["families"]) {
    for (const nlohmann::json& face : family["faces"]) listed.sources[face["id"]] = face["source"];
  }
  return listed;
}

// The person's fontconfig file adds a folder and rejects a font; with
// another configuration included (as a person's file includes the system's,
// here one of the test's own naming a folder outside the home) or alone.
TEST_F(ListFlow, ListsTheFontsFontconfigOffers) {
  const std::string added = home.write("more fonts/ListMono.ttf", testing::sfnt(testing::listedFace("List Mono")));
  const std::string rejected =
      home.write(".fonts/rejected/ListBold.ttf", testing::sfnt(testing::listedFace("List Bold")));
  const testing::TempDir elsewhere;
  const std::string other = elsewhere.write("fonts/ListOther.ttf", testing::sfnt(testing::listedFace("List Other")));
  std::ofstream(elsewhere.path() + "/included.conf")
      << "<?xml version=\"1.0\"?>\n<fontconfig>\n<dir>" << elsewhere.path()
      << "/fonts</dir>\n<dir>~/.fonts</dir>\n<dir>~/.local/share/fonts</dir>\n</fontconfig>\n";
  const std::string own = "<dir>" + home.path() + "/more fonts</dir>\n<selectfont><rejectfont><glob>" + home.path() +
                          "/.fonts/rejected/*</glob></rejectfont></selectfont>\n";
  const std::map<std::string, std::string> xdg = {{"XDG_DATA_HOME", home.path() + "/.local/share"},
                                                  {"XDG_CONFIG_HOME", home.path() + "/.config"}};
  const std::map<std::string, std::string> mine = {{testing::faceIdOf(sans), "Installed by you"},
                                                   {testing::faceIdOf(serif), "Installed by you"},
                                                   {testing::faceIdOf(added), "Another folder of yours"}};
  std::map<std::string, std::string> withOther = mine;
  withOther[testing::faceIdOf(other)] = "Another folder";

  struct Case {
    const char* name;
    std::string body;
    std::map<std::string, std::string> listed;  // face identifier to source
  };
  const Case cases[] = {
      {"with another configuration included",
       "<include ignore_missing=\"no\">" + elsewhere.path() + "/included.conf</include>\n" + own, withOther},
      {"alone", "<dir>~/.fonts</dir>\n<dir>~/.local/share/fonts</dir>\n" + own, mine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> vars = xdg;
    vars["FONTCONFIG_FILE"] = fontconfigFile(c.body);
    const ProgramRun run = runProgram({"--list"}, home.path(), errPath, nullptr, vars);
    ASSERT_EQ(run.status, 0) << run.err;
    const Listed listed = listedBy(run);
    EXPECT_EQ(listed.readFrom, "fontconfig");
    EXPECT_EQ(listed.sources, c.listed);
  }
}

TEST_F(ListFlow, PrintsTheCatalogueWithTheHomeFontsAsOwn) {
  // A fontconfig that offers no font: the font folders are walked instead.
  const ProgramRun run =
      runProgram({"--list"}, home.path(), errPath, nullptr, {{"FONTCONFIG_FILE", fontconfigFile("")}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_GE(run.out.size(), 3u);
  EXPECT_EQ(run.out.substr(0, 2), "{\n");
  EXPECT_EQ(run.out.substr(run.out.size() - 2), "}\n");  // one newline, no more

  const nlohmann::json body = nlohmann::json::parse(run.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(body.is_object()) << run.out.substr(0, 500);
  EXPECT_EQ(body["os"], "linux");
  EXPECT_EQ(body["read_from"], "folders");
  ASSERT_TRUE(body["families"].is_array());

  // The walk reads the machine's font folders too, whatever they hold: each
  // face must come from a file under one of the walked folders, with the
  // source of that folder.
  std::map<std::string, std::string> possible;  // identifier to source
  addIdentifiers("/usr/share/fonts", "Linux packages", possible);
  addIdentifiers("/usr/local/share/fonts", "Installed for all users", possible);
  addIdentifiers(fs::path(home.path()) / ".fonts", "Installed by you", possible);
  addIdentifiers(fs::path(home.path()) / ".local/share/fonts", "Installed by you", possible);

  std::set<std::string> seen;
  for (const nlohmann::json& family : body["families"]) {
    for (const nlohmann::json& face : family["faces"]) {
      const std::string id = face["id"];
      SCOPED_TRACE(face.dump());
      ASSERT_TRUE(possible.contains(id)) << "no walked file gives this identifier";
      EXPECT_EQ(face["source"], possible.at(id));
      EXPECT_EQ(face["origin"], face["source"] == "Linux packages" ? "system" : "own");
      if (face["origin"] == "own") {
        EXPECT_EQ(family["origin"], "own");
      }
      seen.insert(id);
    }
  }
  EXPECT_TRUE(seen.contains(testing::faceIdOf(sans)));
  EXPECT_TRUE(seen.contains(testing::faceIdOf(serif)));
}

TEST_F(ListFlow, AFailedWriteIsNoSuccess) {
  for (const char* out : {"/dev/full", kClosedPipe}) {
    SCOPED_TRACE(out);
    if (out != kClosedPipe && !fs::exists(out)) continue;
    const ProgramRun run = runProgram({"--list"}, home.path(), errPath, out);
    EXPECT_EQ(run.status, 1);  // reported, rather than ended by a signal
    EXPECT_TRUE(run.err.starts_with("could not write the list of fonts: ")) << run.err;
  }
}

}  // namespace
}  // namespace quillery
