#include "bare_reads.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using Pread = ssize_t (*)(int, void*, size_t, off_t);

Pread realPread() {
  static const auto real = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, "pread"));
  return real;
}

// While set, every pread of the process is noted here.
std::vector<quillery::bench::Read>* recording = nullptr;

}  // namespace

// Stands in for libc's pread in the executable, the font reader included.
extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  if (recording != nullptr) recording->push_back({offset, count});
  return realPread()(fd, buffer, count, offset);
}

namespace quillery::bench {

std::vector<std::string> benchFiles() {
  std::vector<std::string> paths;
  if (const char* list = std::getenv("QUILLERY_BENCH_FONTS"); list != nullptr && *list != '\0') {
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) paths.push_back(line);
    }
    return paths;
  }
  std::error_code error;
  namespace fs = std::filesystem;
  for (fs::recursive_directory_iterator it("/usr/share/fonts", error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error)) paths.push_back(it->path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<Read> recordReads(const std::function<void()>& work) {
  std::vector<Read> reads;
  recording = &reads;
  work();
  recording = nullptr;
  return reads;
}

void bareReads(const std::vector<Plan>& plans, std::vector<unsigned char>& buffer) {
  const Pread read = realPread();
  for (const Plan& plan : plans) {
    int fd = ::open(plan.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status {};
    if (::fstat(fd, &status) == 0) {
      for (const Read& r : plan.reads) {
        if (buffer.size() < r.count) buffer.resize(r.count);
        benchmark::DoNotOptimize(read(fd, buffer.data(), r.count, r.offset));
      }
    }
    ::close(fd);
  }
}

void interleaved(benchmark::State& state, const char* name, const std::function<void()>& reader,
                 const std::vector<Plan>& plans) {
  using Clock = std::chrono::steady_clock;
  std::vector<unsigned char> buffer;
  std::vector<double> ratios;
  double readerTime = 0;
  double bareTime = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    reader();
    const auto middle = Clock::now();
    bareReads(plans, buffer);
    const auto end = Clock::now();
    const double a = std::chrono::duration<double>(middle - start).count();
    const double b = std::chrono::duration<double>(end - middle).count();
    readerTime += a;
    bareTime += b;
    ratios.push_back(a / b);
  }
  std::sort(ratios.begin(), ratios.end());
  const double calls = static_cast<double>(plans.size() * ratios.size());
  state.counters[std::string(name) + "_us"] = readerTime / calls * 1e6;
  state.counters["bare_us"] = bareTime / calls * 1e6;
  state.counters["ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

benchmark::Counter perItem(std::size_t count) {
  return benchmark::Counter(static_cast<double>(count),
                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

RatioReporter::RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
      medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  ConsoleReporter::ReportRuns(runs);
}

void RatioReporter::printRatio(const char* label, const std::string& a, const std::string& b) const {
  auto first = medians_.find(a);
  auto second = medians_.find(b);
  if (first != medians_.end() && second != medians_.end() && second->second > 0) {
    std::printf("%s (medians): %.3f\n", label, first->second / second->second);
  }
}

}  // namespace quillery::bench
