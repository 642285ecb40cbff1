// The least any reader of a font file must do, for benchmarks to measure a
// reader against: open, status, the same positional reads, close. The reads
// are the ones the reader itself makes, recorded in a first pass by standing
// in for pread in the benchmark's executable.
//
// Files: every regular file under /usr/share/fonts, or the paths listed one a
// line in the file named by QUILLERY_BENCH_FONTS.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace quillery::bench {

struct Read {
  off_t offset;
  std::size_t count;
};

// One call of a reader: the file it opens and the reads it makes there.
struct Plan {
  std::string path;
  std::vector<Read> reads;
};

std::vector<std::string> benchFiles();

// The reads that `work` makes, in order.
std::vector<Read> recordReads(const std::function<void()>& work);

// The plans' system calls and nothing else: per plan open, fstat, its reads
// into one reused buffer, close.
void bareReads(const std::vector<Plan>& plans, std::vector<unsigned char>& buffer);

// Runs `reader` and the bare reads of `plans` in turn in every iteration, so
// that the load of the machine weighs on both alike; counters "<name>_us" and
// "bare_us" are the times per plan and "ratio" the median of the iterations'
// ratios, the figure that holds up on a busy machine.
void interleaved(benchmark::State& state, const char* name, const std::function<void()>& reader,
                 const std::vector<Plan>& plans);

// A counter of `count` items per iteration shown as the time per item.
benchmark::Counter perItem(std::size_t count);

// Keeps the median time per iteration of every benchmark, for ratios of
// separate benchmarks printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter();
  void ReportRuns(const std::vector<Run>& runs) override;
  // Prints "<label>: a / b" of the medians of the benchmarks named a and b.
  void printRatio(const char* label, const std::string& a, const std::string& b) const;

 private:
  std::map<std::string, double> medians_;
};

}  // namespace quillery::bench
