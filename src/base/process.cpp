#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "base/system.h"

extern char** environ;

namespace quillery {
namespace {

// A tool that writes more than this is not one of ours behaving normally; it
// is stopped rather than allowed to fill memory. The longest expected output,
// a font list of some hundred thousand paths, is a few tens of megabytes.
constexpr std::size_t kMaxOutput = std::size_t{256} << 20;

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
  // to /dev/null, and no other descriptor; the child in a process group of
  // its own with default signal handling and no blocked signals, whatever
  // this process's threads have set up.
  // With `inFd`, stdin comes from that pipe instead (above fd 2, as the
  // write end it is made with, or one would replace the other).
  bool prepare(int outFd, Streams streams, int inFd = -1) {
    if (!actionsOk_ || !attrOk_) return false;
    // The pipe first: should this process run without standard streams, the
    // pipe may have been given fd 0 or 2, which the opens below replace.
    if (::posix_spawn_file_actions_adddup2(&actions_, outFd, 1) != 0) return false;
    if (inFd >= 0) {
      if (::posix_spawn_file_actions_adddup2(&actions_, inFd, 0) != 0) return false;
    } else if (::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) != 0) {
      return false;
    }
    if (streams == Streams::kBoth) {
      if (::posix_spawn_file_actions_adddup2(&actions_, outFd, 2) != 0) return false;
    } else if (::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) != 0) {
      return false;
    }
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
    // Our own descriptors are close-on-exec, but a library's may not be, and
    // one opened on another thread may be caught between open and fcntl: an
    // inherited listening socket would hold the port after the program ends.
    if (!spawnClosesTheRest(&actions_, &flags)) return false;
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

  // Waits for the child until `until`, as reap does; nothing when it still
  // runs then. A tool that closed its output before it ended is waited for
  // here, so polling at growing steps (most have ended by the first look)
  // costs nothing in the common case.
  std::optional<int> reapBy(std::chrono::steady_clock::time_point until) {
    auto step = std::chrono::milliseconds(1);
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got < 0 && errno == EINTR) continue;
      if (got != 0) {
        pid_ = -1;
        if (got < 0) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return std::nullopt;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, until - now));
      step = std::min(step * 2, std::chrono::milliseconds(50));
    }
  }

 private:
  pid_t pid_;
};

enum class Read { kEnd, kDeadline, kTooMuch, kFailed };

// Reads the pipe to its end, handing each piece to `piece` when there is
// one, else collecting it in `out`.
Read readAll(int fd, std::string& out, std::chrono::steady_clock::time_point until,
             const std::function<void(std::string_view)>* piece, const StopToken& stop) {
  char buffer[65536];
  std::size_t total = 0;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stop.stop_requested()) return Read::kDeadline;
    pollfd p{fd, POLLIN, 0};
    // A stop is looked for between waits: a callback that killed the child
    // could meet a pid already reaped, and reused.
    int timeout = left.count() > 50 ? 50 : static_cast<int>(left.count());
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
    if (static_cast<std::size_t>(n) > kMaxOutput - total) return Read::kTooMuch;
    total += static_cast<std::size_t>(n);
    if (piece != nullptr) {
      (*piece)(std::string_view(buffer, static_cast<std::size_t>(n)));
    } else {
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
}

// The descriptor numbers a process can have, for closing them one by one
// where the system has no call for a range; looked up before fork, as
// sysconf may not be called between fork and exec. Capped, as an unlimited
// setting would give a loop without end.
int descriptorLimit() {
  const long limit = ::sysconf(_SC_OPEN_MAX);
  return limit <= 0 ? 1024 : static_cast<int>(std::min<long>(limit, 1 << 16));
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

// The rest run between fork and exec, where only async-signal-safe calls
// are allowed (other threads may hold locks): everything they use is made
// before the fork.

// A session of its own, so that closing the terminal the program was opened
// from (SIGHUP to its session) leaves what is started running; /dev/null as
// standard input and error, and as standard output unless `output` is a
// descriptor; everything else closed. False when /dev/null could not be
// opened (the streams are then left as they were).
bool detachStreams(int output, int limit) {
  ::setsid();
  // Not close-on-exec: should it be given fd 0, 1 or 2 (a program started
  // without them) it stays as that stream; above them it is closed with the
  // rest.
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (output < 0) ::dup2(null, STDOUT_FILENO);
  }
  if (output >= 0) ::dup2(output, STDOUT_FILENO);
  closeDescriptorsAbove2(limit);
  return null >= 0;
}

// Starts the program with no signal blocked and SIGPIPE at its default (this
// program blocks signals and ignores SIGPIPE on some threads); ends with 127
// where it cannot.
[[noreturn]] void execAsStarted(const char* program, char* const* argv) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &defaults, nullptr);
  ::execv(program, argv);
  ::_exit(127);
}

class SystemTools final : public ToolRunner {
 public:
  using ToolRunner::run;
  Expected<ToolOutput> run(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds deadline, Streams streams) const override {
    return start(program, args, deadline, streams, nullptr, {});
  }
  Expected<ToolOutput> run(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds deadline, const std::function<void(std::string_view)>& piece,
                           const StopToken& stop) const override {
    return start(program, args, deadline, Streams::kOutput, &piece, stop);
  }

 private:
  static Expected<ToolOutput> start(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds deadline, Streams streams,
                                    const std::function<void(std::string_view)>* piece, const StopToken& stop) {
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
    Read read = readAll(readEnd.get(), output.out, until, piece, stop);
    readEnd.reset();
    switch (read) {
      case Read::kEnd:
        // The output's end is not the tool's: one that closed it and goes on
        // running is still bound by the deadline.
        if (std::optional<int> status = child.reapBy(until)) {
          output.status = *status;
        } else {
          child.kill();
          child.reap();
          output.status = -1;
        }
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

 public:
  // The double fork: the child starts the program as a grandchild and ends at
  // once, so the grandchild belongs to init and is never a zombie of ours;
  // waiting for the child takes no longer than a fork.
  void startDetached(const std::string& program, const std::vector<std::string>& args) const override {
    if (program.empty() || program.front() != '/') return;
    std::vector<char*> argv = argvOf(program, args);
    const int limit = descriptorLimit();
    const pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
      if (::fork() == 0) {
        (void)detachStreams(-1, limit);
        execAsStarted(program.c_str(), argv.data());
      }
      ::_exit(0);
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  Expected<std::optional<int>> startWatched(const std::string& program, const std::vector<std::string>& args,
                                            std::chrono::milliseconds wait) const override {
    const auto until = std::chrono::steady_clock::now() + wait;
    if (program.empty() || program.front() != '/') return fail("not an absolute program path");
    std::vector<char*> argv = argvOf(program, args);
    const int limit = descriptorLimit();
    int ends[2];
    if (!makePipe(ends)) return fail("could not make a pipe");
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    const pid_t child = ::fork();
    if (child < 0) return fail("could not start " + program + ": " + osError(errno).text);
    if (child == 0) {
      // The watcher: orphaned at once (nothing is left to reap here), it
      // waits for the tool in a session of their own and writes its exit
      // status into the pipe, which is all it keeps open.
      if (::fork() == 0) {
        const bool null = detachStreams(writeEnd.get(), limit);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, nullptr);  // the caller may have stopped waiting
        const pid_t tool = ::fork();
        if (tool == 0) {
          // The tool's standard output is /dev/null too, never the pipe.
          if (null) ::dup2(STDIN_FILENO, STDOUT_FILENO);
          execAsStarted(program.c_str(), argv.data());
        }
        int status = 0;
        int code = 127;
        if (tool > 0) {
          while (::waitpid(tool, &status, 0) < 0 && errno == EINTR) {
          }
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        }
        const unsigned char byte = static_cast<unsigned char>(code);
        (void)!::write(STDOUT_FILENO, &byte, 1);
        ::_exit(0);
      }
      ::_exit(0);
    }
    writeEnd = Fd();
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::string status;
    switch (readAll(readEnd.get(), status, until, nullptr, StopToken{})) {
      case Read::kEnd:
        if (status.empty()) return fail("could not watch " + program);
        if (static_cast<unsigned char>(status[0]) == 127) return fail("could not start " + program);
        return std::optional<int>(static_cast<unsigned char>(status[0]));
      case Read::kDeadline: return std::optional<int>();
      default: return fail("could not watch " + program);
    }
  }
};

}  // namespace

Expected<ToolOutput> ToolRunner::run(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds deadline,
                                     const std::function<void(std::string_view)>& piece,
                                     const StopToken& /*stop*/) const {
  Expected<ToolOutput> ran = run(program, args, deadline, Streams::kOutput);
  if (ran) {
    piece(ran->out);
    ran->out.clear();
  }
  return ran;
}

const ToolRunner& systemTools() {
  static const SystemTools tools;
  return tools;
}

namespace {

// Without standard streams of its own this process may have been given fd
// 0, 1 or 2 for a pipe end: moved above them, a child's two dup2 calls onto
// its standard streams cannot meet one another's target.
bool aboveStandardStreams(Fd& end) {
  if (end.get() > 2) return true;
  const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  end = Fd(moved);
  return true;
}

}  // namespace

struct RunningTool::Parts {
  explicit Parts(pid_t pid) : child(pid) {}
  Child child;  // declared first, so that it is killed after the pipes close
  Fd input;
  Fd output;
};

RunningTool::RunningTool() = default;
RunningTool::~RunningTool() = default;
RunningTool::RunningTool(RunningTool&& other) noexcept = default;
RunningTool& RunningTool::operator=(RunningTool&& other) noexcept = default;

int RunningTool::input() const { return parts_ ? parts_->input.get() : -1; }
int RunningTool::output() const { return parts_ ? parts_->output.get() : -1; }
void RunningTool::closeInput() {
  if (parts_) parts_->input.reset();
}

// A running tool's two pipes: the ends it is given above its standard
// streams, so that its two dup2 calls cannot meet one another's target.
struct RunningTool::Pipes {
  Fd inRead, inWrite, outRead, outWrite;

  static Expected<Pipes> make() {
    int in[2];
    int out[2];
    if (!makePipe(in)) return fail("could not make a pipe");
    Pipes pipes;
    pipes.inRead = Fd(in[0]);
    pipes.inWrite = Fd(in[1]);
    if (!makePipe(out)) return fail("could not make a pipe");
    pipes.outRead = Fd(out[0]);
    pipes.outWrite = Fd(out[1]);
    if (!aboveStandardStreams(pipes.outWrite) || !aboveStandardStreams(pipes.inRead)) {
      return fail("could not make a pipe");
    }
    return pipes;
  }
};

RunningTool RunningTool::started(int pid, Pipes& pipes) {
  RunningTool tool;
  tool.parts_ = std::make_unique<Parts>(pid);
  tool.parts_->input = std::move(pipes.inWrite);
  tool.parts_->output = std::move(pipes.outRead);
  return tool;
}

Expected<RunningTool> RunningTool::startCopy(int (*body)(int in, int out)) {
  if (!singleThreaded()) return fail("this process runs more than one thread");
  const int limit = descriptorLimit();
  Expected<Pipes> pipes = Pipes::make();
  if (!pipes) return tl::unexpected(pipes.error());
  const pid_t pid = ::fork();
  if (pid < 0) return fail("could not start a copy: " + osError(errno).text);
  if (pid == 0) {
    // As a started tool would: a group of its own, the pipes as its
    // standard streams, /dev/null for errors and nothing else open.
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(pipes->inRead.get(), STDIN_FILENO);
    ::dup2(pipes->outWrite.get(), STDOUT_FILENO);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    closeDescriptorsAbove2(limit);
    ::_exit(body(STDIN_FILENO, STDOUT_FILENO));
  }
  return started(pid, *pipes);
}

Expected<RunningTool> RunningTool::start(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty() || program.front() != '/') return fail("not an absolute program path");
  std::vector<char*> argv = argvOf(program, args);
  Expected<Pipes> pipes = Pipes::make();
  if (!pipes) return tl::unexpected(pipes.error());
  SpawnSetup setup;
  if (!setup.prepare(pipes->outWrite.get(), Streams::kOutput, pipes->inRead.get())) {
    return fail("could not prepare to start " + program);
  }
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (spawned != 0) return fail("could not start " + program + ": " + osError(spawned).text);
  return started(pid, *pipes);
}

}  // namespace quillery
