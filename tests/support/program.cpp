#include "support/program.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "helper/body.h"
#include "helper/socket_io.h"
#include "support/font_writer.h"

extern char** environ;

namespace quillery::testing {

const std::string& programUnderTest() {
  static const std::string program = [] {
    const char* named = std::getenv("QUILLERY_TEST_PROGRAM");
    return std::string(named != nullptr && *named != '\0' ? named : QUILLERY_BINARY);
  }();
  return program;
}

std::string fixtureFontIn(const std::string& home) { return home + "/program-fonts/ProgramFixture.ttf"; }

std::string faceIdOf(const std::string& path) {
  fonts::Face face;
  face.Path = path;
  return helper::FaceID(face);
}

std::string ownFontconfig(const std::string& home) {
  const std::string fonts = home + "/program-fonts";
  std::filesystem::create_directories(fonts);
  const ByteVector face = sfnt(listedFace(kFixtureFamily));
  std::ofstream(fixtureFontIn(home), std::ios::binary)
      .write(reinterpret_cast<const char*>(face.data()), static_cast<std::streamsize>(face.size()));
  const std::string path = home + "/program-fonts.conf";
  std::ofstream(path) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                      << "<fontconfig>\n<dir>" << home << "/.fonts</dir>\n<dir>" << home
                      << "/.local/share/fonts</dir>\n<dir>" << fonts << "</dir>\n<cachedir>" << home
                      << "/.cache/fontconfig</cachedir>\n</fontconfig>\n";
  return path;
}

std::vector<std::string> programEnvironment(const std::string& home, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) vars[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Every file of the program lands in the temporary home: the XDG base
  // directories default to folders in it.
  for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) vars.erase(name);
  vars["HOME"] = home;
  if (!env.contains("FONTCONFIG_FILE")) vars["FONTCONFIG_FILE"] = ownFontconfig(home);
  for (const auto& [name, value] : env) vars[name] = value;
  std::vector<std::string> entries;
  for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
  return entries;
}

Program::Program(const std::vector<std::string>& args, const std::string& home,
                 const std::map<std::string, std::string>& env)
    : Program(programUnderTest(), args, home, env) {}

Program::Program(const std::string& executable, const std::vector<std::string>& args, const std::string& home,
                 const std::map<std::string, std::string>& env)
    : outPath_(home + "/program-out"), errPath_(home + "/program-err") {
  std::vector<std::string> entries = programEnvironment(home, env);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string program = executable;
  std::vector<std::string> argStore = args;
  std::vector<char*> argv{program.data()};
  for (std::string& arg : argStore) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Program::~Program() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

void Program::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

int Program::wait() {
  if (pid_ <= 0) return -1;
  const std::optional<int> status = waitForChild(pid_);
  if (!status) ADD_FAILURE() << "the program (pid " << pid_ << ") did not end within " << kChildLimit.count() << " s";
  pid_ = -1;
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::optional<int> waitForChild(pid_t pid, std::chrono::milliseconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return status;
    if (ended < 0 && errno != EINTR) return std::nullopt;  // not a child of ours
    if (std::chrono::steady_clock::now() > giveUp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

std::string Program::out() const { return slurp(outPath_); }
std::string Program::err() const { return slurp(errPath_); }

std::string slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string waitForFile(const std::string& path, const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string text = slurp(path);
    if (done(text) || std::chrono::steady_clock::now() > until) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int freePort() {
  const int fd = helper::io::tcpSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace quillery::testing
