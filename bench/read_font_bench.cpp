// ReadFont against the least any reader of the same files must do: open,
// status, the same positional reads, close. The reads are the ones ReadFont
// itself makes, recorded in a first pass by standing in for pread.
//
// Files: every regular file under /usr/share/fonts, or the paths listed one a
// line in the file named by QUILLERY_BENCH_FONTS. Both loops run over all the
// files in every iteration; "per_file" is the time per file, and the ratio of
// the two medians is printed at the end. BM_Interleaved runs the two in turn
// and gives the median ratio, the figure that holds up on a busy machine.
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
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fonts/face.h"

namespace {

struct Read {
  off_t offset;
  size_t count;
};

using Pread = ssize_t (*)(int, void*, size_t, off_t);

Pread realPread() {
  static const auto real = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, "pread"));
  return real;
}

// While set, every pread of the process is noted here.
std::vector<Read>* recording = nullptr;

}  // namespace

// Stands in for libc's pread in this executable, the font reader included.
extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  if (recording != nullptr) recording->push_back({offset, count});
  return realPread()(fd, buffer, count, offset);
}

namespace {

struct Plan {
  std::string path;
  std::vector<Read> reads;
};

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

const std::vector<Plan>& plans() {
  static const std::vector<Plan> made = [] {
    std::vector<Plan> out;
    for (std::string& path : benchFiles()) {
      Plan plan{std::move(path), {}};
      recording = &plan.reads;
      benchmark::DoNotOptimize(quillery::fonts::ReadFont(plan.path));
      recording = nullptr;
      out.push_back(std::move(plan));
    }
    return out;
  }();
  return made;
}

void perFile(benchmark::State& state) {
  state.counters["per_file"] = benchmark::Counter(static_cast<double>(plans().size()),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

std::size_t readAll(const std::vector<Plan>& files) {
  std::size_t faces = 0;
  for (const Plan& plan : files) {
    quillery::fonts::FontRead read = quillery::fonts::ReadFont(plan.path);
    faces += read.faces.size();
    benchmark::DoNotOptimize(read);
  }
  return faces;
}

// The same system calls and nothing else: one reused buffer, no parsing.
void minimalAll(const std::vector<Plan>& files, std::vector<unsigned char>& buffer) {
  const Pread read = realPread();
  for (const Plan& plan : files) {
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

void BM_ReadFont(benchmark::State& state) {
  std::size_t faces = 0;
  for (auto _ : state) faces += readAll(plans());
  benchmark::DoNotOptimize(faces);
  perFile(state);
}

void BM_MinimalReads(benchmark::State& state) {
  std::vector<unsigned char> buffer;
  for (auto _ : state) minimalAll(plans(), buffer);
  perFile(state);
}

// Both loops in turn in every iteration, so that the load of the machine
// weighs on both alike; "ratio" is the median of the iterations' ratios.
void BM_Interleaved(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  std::vector<unsigned char> buffer;
  std::vector<double> ratios;
  double readFont = 0;
  double minimal = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(readAll(plans()));
    const auto middle = Clock::now();
    minimalAll(plans(), buffer);
    const auto end = Clock::now();
    const double a = std::chrono::duration<double>(middle - start).count();
    const double b = std::chrono::duration<double>(end - middle).count();
    readFont += a;
    minimal += b;
    ratios.push_back(a / b);
  }
  std::sort(ratios.begin(), ratios.end());
  const double files = static_cast<double>(plans().size() * ratios.size());
  state.counters["readfont_us"] = readFont / files * 1e6;
  state.counters["minimal_us"] = minimal / files * 1e6;
  state.counters["ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

BENCHMARK(BM_ReadFont)->Unit(benchmark::kMillisecond)->Repetitions(7)->MinTime(0.2);
BENCHMARK(BM_MinimalReads)->Unit(benchmark::kMillisecond)->Repetitions(7)->MinTime(0.2);
BENCHMARK(BM_Interleaved)->Unit(benchmark::kMillisecond)->MinTime(3);

// Keeps the median time per iteration of every benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::size_t reads = 0;
  for (const Plan& plan : plans()) reads += plan.reads.size();
  std::printf("%zu files, %zu positional reads\n", plans().size(), reads);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto readFont = reporter.medians.find("BM_ReadFont");
  auto minimal = reporter.medians.find("BM_MinimalReads");
  if (readFont != reporter.medians.end() && minimal != reporter.medians.end() && minimal->second > 0) {
    std::printf("ReadFont / minimal reads (medians): %.3f\n", readFont->second / minimal->second);
  }
  return 0;
}
