// Starting a program that outlives the call: the double fork. The child
// starts the program as a grandchild and ends at once, so the grandchild
// belongs to init and is never a zombie of ours; waiting for the child takes
// no longer than a fork.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "app/platform.h"

namespace quillery::app {

void startDetached(const std::string& program, const std::vector<std::string>& args) {
  // Everything the children need is made before fork: between fork and exec
  // only async-signal-safe calls are allowed, as other threads may hold locks.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    if (fork() == 0) {
      const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
      }
      // The serving loop blocks its stop signals and ignores SIGPIPE; the
      // program must not inherit either.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction defaults {};
      defaults.sa_handler = SIG_DFL;
      sigaction(SIGPIPE, &defaults, nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    _exit(0);
  }
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace quillery::app
