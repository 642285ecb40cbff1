// The program's start as a whole process, from spawn to exit, beside the
// bare floor of spawning /bin/true and beside fc-list, the tool --list runs
// and the peer it is measured against. The program is the quillery-helper
// of the same build tree, or QUILLERY_BENCH_PROGRAM.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

std::string program;

// Runs `command` with its output thrown away; false when it cannot be run
// or does not end with status 0.
bool runOnce(const std::vector<std::string>& command) {
  std::vector<char*> arguments;
  for (const std::string& argument : command) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  pid_t waited = 0;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run(benchmark::State& state, const std::vector<std::string>& command) {
  for (auto _ : state) {
    if (!runOnce(command)) {
      state.SkipWithError(("cannot run " + command[0]).c_str());
      return;
    }
  }
}

void BM_Floor(benchmark::State& state) { run(state, {"/bin/true"}); }
void BM_Version(benchmark::State& state) { run(state, {program, "--version"}); }
void BM_Help(benchmark::State& state) { run(state, {program, "--help"}); }
void BM_List(benchmark::State& state) { run(state, {program, "--list"}); }
void BM_FcList(benchmark::State& state) { run(state, {"/usr/bin/fc-list"}); }

BENCHMARK(BM_Floor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Version)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Help)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FcList)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* given = std::getenv("QUILLERY_BENCH_PROGRAM");
  program = given != nullptr && *given != '\0'
                ? std::string(given)
                : (std::filesystem::absolute(argv[0]).parent_path().parent_path() / "quillery-helper").string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
