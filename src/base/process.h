// Starting system tools: run with a deadline, or started detached. Every
// system tool the program uses goes through one ToolRunner: the entry hands
// the real runner down, tests hand a fake that records every call and
// answers from a script (tests/support/fake_tools.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stop.h"

namespace quillery {

struct ToolOutput {
  int status = -1;   // exit status; -1 when killed by a signal or at the deadline
  std::string out;   // everything the tool wrote on its standard output
};

// Where a run's error stream goes: to /dev/null, or into the same output
// (for tools that describe their work there, as codesign and launchctl do).
enum class Streams { kOutput, kBoth };

// Both calls take `program` as an absolute path, used as given (never searched
// for, never through a shell), with `args` as separate arguments. The child
// starts with only its standard streams, default signal handling and no
// blocked signals, whatever this process holds open or has set up.
class ToolRunner {
 public:
  virtual ~ToolRunner() = default;

  // Runs the tool with stdin on /dev/null and collects its standard output,
  // with its error stream mixed in for Streams::kBoth (on /dev/null
  // otherwise). A tool still running when `deadline` passes is killed with
  // everything it started, and the call gives status -1, whatever the tool did
  // with its output. Fails when the program cannot be started.
  virtual Expected<ToolOutput> run(const std::string& program, const std::vector<std::string>& args,
                                   std::chrono::milliseconds deadline, Streams streams) const = 0;
  Expected<ToolOutput> run(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds deadline) const {
    return run(program, args, deadline, Streams::kOutput);
  }

  // As run, but the output goes to `piece` as it comes, on the calling
  // thread, one piece after another; the returned `out` stays empty. For a
  // tool whose long output can be used before it ends. A stop asked for on
  // `stop` ends the run as its deadline would, within a twentieth of a
  // second. The default hands the whole output over once the tool has ended.
  virtual Expected<ToolOutput> run(const std::string& program, const std::vector<std::string>& args,
                                   std::chrono::milliseconds deadline,
                                   const std::function<void(std::string_view)>& piece,
                                   const StopToken& stop = {}) const;

  // Starts the tool and returns at once. It runs detached, in a session of
  // its own (no controlling terminal), with its standard streams on
  // /dev/null; nothing waits for it and nothing is left to reap.
  // Failures are ignored: the caller has nothing to do about them.
  virtual void startDetached(const std::string& program, const std::vector<std::string>& args) const = 0;

  // Starts the tool as startDetached does and waits up to `wait` for it to
  // end: its exit status, or nothing when it still runs then (it is left to
  // run; nothing is left to reap). Fails when it could not be started (an
  // exit status of 127 counts as that, as a shell reports it).
  virtual Expected<std::optional<int>> startWatched(const std::string& program, const std::vector<std::string>& args,
                                                    std::chrono::milliseconds wait) const = 0;
};

// The runner that starts real processes.
const ToolRunner& systemTools();

// A program of our own kept running to answer one request after another:
// its standard input and output are pipes held here, its error stream is
// /dev/null, and it starts as ToolRunner::run starts a tool. Dropping it
// kills it with everything it started and reaps it.
class RunningTool {
 public:
  RunningTool();
  ~RunningTool();
  RunningTool(RunningTool&& other) noexcept;
  RunningTool& operator=(RunningTool&& other) noexcept;

  static Expected<RunningTool> start(const std::string& program, const std::vector<std::string>& args);
  // The same with `body` in place of a program: it runs with the pipes as
  // its standard input and output in a copy of this process made by fork
  // alone, which saves loading the program again, and its value is the
  // copy's exit status. Only while this process runs one thread (a lock
  // held by another would be held for good in the copy): else it fails.
  static Expected<RunningTool> startCopy(int (*body)(int in, int out));

  bool running() const { return parts_ != nullptr; }
  int input() const;   // the write end of its standard input
  void closeInput();   // its standard input ends: a tool that reads it to its end can end
  int output() const;  // the read end of its standard output

 private:
  struct Parts;
  struct Pipes;
  static RunningTool started(int pid, Pipes& pipes);
  std::unique_ptr<Parts> parts_;
};

}  // namespace quillery
