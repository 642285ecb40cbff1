#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace quillery {
namespace {

// A tool that writes more than this is not one of ours behaving normally; it
// is stopped rather than allowed to fill memory. The longest expected output,
// a font list of some hundred thousand paths, is a few tens of megabytes.
constexpr std::size_t kMaxOutput = std::size_t{256} << 20;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Makes a pipe whose two ends are closed in every child that execs, so that
// tools started at the same time on other threads never inherit each other's
// pipes (an inherited write end would keep a reader waiting for EOF).
bool makePipe(int ends[2]) {
#if defined(__linux__)
  return ::pipe2(ends, O_CLOEXEC) == 0;
#else
  // No pipe2 here; a fork on another thread between the two calls could
  // inherit the ends for a moment, which the deadline still bounds.
  if (::pipe(ends) != 0) return false;
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

class SpawnSetup {
 public:
  SpawnSetup() {
    actionsOk_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attrOk_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actionsOk_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attrOk_) ::posix_spawnattr_destroy(&attr_);
  }

  // stdin from /dev/null, stdout into the pipe, stderr into the pipe too or
  // to /dev/null; the child
  // in a process group of its own with default signal handling and no
  // blocked signals, whatever this process's threads have set up.
  bool prepare(int outFd, Streams streams) {
    if (!actionsOk_ || !attrOk_) return false;
    // The pipe first: should this process run without standard streams, the
    // pipe may have been given fd 0 or 2, which the opens below replace.
    if (::posix_spawn_file_actions_adddup2(&actions_, outFd, 1) != 0) return false;
    if (::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) != 0) return false;
    if (streams == Streams::kBoth) {
      if (::posix_spawn_file_actions_adddup2(&actions_, outFd, 2) != 0) return false;
    } else if (::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) != 0) {
      return false;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // SIGKILL and SIGSTOP cannot be given a handler; glibc refuses them here.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (::posix_spawnattr_setsigmask(&attr_, &none) != 0) return false;
    if (::posix_spawnattr_setsigdefault(&attr_, &all) != 0) return false;
    if (::posix_spawnattr_setpgroup(&attr_, 0) != 0) return false;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
    return ::posix_spawnattr_setflags(&attr_, flags) == 0;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actionsOk_ = false;
  bool attrOk_ = false;
};

// Owns a started child: whatever way the run ends, the child's process group
// is killed if it has not been reaped and the child is waited for.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill();
      reap();
    }
  }

  // Kills the tool and anything it started: a helper it left behind could
  // otherwise keep the pipe open and the tool's work going.
  void kill() const {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case the tool left its group
  }

  // Waits for the child; its exit status, or -1 when a signal ended it.
  int reap() {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    pid_ = -1;
    if (got < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_;
};

enum class Read { kEnd, kDeadline, kTooMuch, kFailed };

Read readAll(int fd, std::string& out, std::chrono::steady_clock::time_point until) {
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Read::kDeadline;
    pollfd p{fd, POLLIN, 0};
    int timeout = left.count() > 60000 ? 60000 : static_cast<int>(left.count());
    int ready = ::poll(&p, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Read::kFailed;
    }
    if (ready == 0) continue;  // the loop head decides whether the deadline passed
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Read::kFailed;
    }
    if (n == 0) return Read::kEnd;
    if (static_cast<std::size_t>(n) > kMaxOutput - out.size()) return Read::kTooMuch;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// The argument vector for exec: the program, its arguments, a null.
std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

class SystemTools final : public ToolRunner {
 public:
  using ToolRunner::run;
  Expected<ToolOutput> run(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds deadline, Streams streams) const override {
    auto until = std::chrono::steady_clock::now() + deadline;
    if (program.empty() || program.front() != '/') return fail("not an absolute program path");

    std::vector<char*> argv = argvOf(program, args);

    int ends[2];
    if (!makePipe(ends)) return fail("could not make a pipe");
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);

    SpawnSetup setup;
    if (!setup.prepare(writeEnd.get(), streams)) return fail("could not prepare to start " + program);
    pid_t pid = -1;
    // posix_spawn (not spawnp): the path is used as given, never searched for.
    int started = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
    if (started != 0) return fail("could not start " + program + ": " + osError(started).text);
    Child child(pid);
    // Only the child may hold the write end, or the read would never see EOF.
    writeEnd.reset();

    ToolOutput output;
    Read read = readAll(readEnd.get(), output.out, until);
    readEnd.reset();
    switch (read) {
      case Read::kEnd:
        output.status = child.reap();
        return output;
      case Read::kDeadline:
        // The status of a tool that had already ended (its pipe held open by
        // something it started) is still its own; one that was running is -1.
        child.kill();
        output.status = child.reap();
        return output;
      case Read::kTooMuch:
        return fail(program + " wrote too much");
      case Read::kFailed:
        break;
    }
    return fail("could not read the output of " + program);
  }

  // The double fork: the child starts the program as a grandchild and ends at
  // once, so the grandchild belongs to init and is never a zombie of ours;
  // waiting for the child takes no longer than a fork.
  void startDetached(const std::string& program, const std::vector<std::string>& args) const override {
    if (program.empty() || program.front() != '/') return;
    // Everything the children need is made before fork: between fork and exec
    // only async-signal-safe calls are allowed, as other threads may hold locks.
    std::vector<char*> argv = argvOf(program, args);
    const pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
      if (::fork() == 0) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
          ::dup2(null, STDIN_FILENO);
          ::dup2(null, STDOUT_FILENO);
          ::dup2(null, STDERR_FILENO);
        }
        // The program may block signals or ignore SIGPIPE on some threads; the
        // started program must inherit neither.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &defaults, nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
      }
      ::_exit(0);
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
};

}  // namespace

const ToolRunner& systemTools() {
  static const SystemTools tools;
  return tools;
}

}  // namespace quillery
