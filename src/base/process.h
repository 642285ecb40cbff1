// Running a system tool with a deadline. The program always uses the real
// runner with fixed paths; tests hand a fake that answers from a script.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillery {

struct ToolOutput {
  int status = -1;   // exit status; -1 when killed by a signal or at the deadline
  std::string out;   // everything the tool wrote on its standard output
};

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Starts `program` (an absolute path, never through a shell) with `args`,
  // collects its standard output, and kills it when `deadline` passes. Fails
  // when the program cannot be started.
  virtual Expected<ToolOutput> run(const std::string& program, const std::vector<std::string>& args,
                                   std::chrono::milliseconds deadline) const = 0;
};

// The runner that starts real processes.
const ToolRunner& systemTools();

}  // namespace quillery
