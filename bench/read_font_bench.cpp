// ReadFont against the least any reader of the same files must do: open,
// status, the same positional reads, close (bench/bare_reads.h).
//
// Both loops run over all the files in every iteration; "per_file" is the
// time per file, and the ratio of the two medians is printed at the end.
// BM_Interleaved runs the two in turn and gives the median ratio, the figure
// that holds up on a busy machine.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bare_reads.h"
#include "fonts/face.h"

namespace {

using quillery::bench::Plan;

const std::vector<Plan>& plans() {
  static const std::vector<Plan> made = [] {
    std::vector<Plan> out;
    for (std::string& path : quillery::bench::benchFiles()) {
      Plan plan{std::move(path), {}};
      plan.reads = quillery::bench::recordReads([&] { benchmark::DoNotOptimize(quillery::fonts::ReadFont(plan.path)); });
      out.push_back(std::move(plan));
    }
    return out;
  }();
  return made;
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

void BM_ReadFont(benchmark::State& state) {
  std::size_t faces = 0;
  for (auto _ : state) faces += readAll(plans());
  benchmark::DoNotOptimize(faces);
  state.counters["per_file"] = quillery::bench::perItem(plans().size());
}

void BM_MinimalReads(benchmark::State& state) {
  std::vector<unsigned char> buffer;
  for (auto _ : state) quillery::bench::bareReads(plans(), buffer);
  state.counters["per_file"] = quillery::bench::perItem(plans().size());
}

void BM_Interleaved(benchmark::State& state) {
  quillery::bench::interleaved(state, "readfont", [] { benchmark::DoNotOptimize(readAll(plans())); }, plans());
}

BENCHMARK(BM_ReadFont)->Unit(benchmark::kMillisecond)->Repetitions(7)->MinTime(0.2);
BENCHMARK(BM_MinimalReads)->Unit(benchmark::kMillisecond)->Repetitions(7)->MinTime(0.2);
BENCHMARK(BM_Interleaved)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::size_t reads = 0;
  for (const Plan& plan : plans()) reads += plan.reads.size();
  std::printf("%zu files, %zu positional reads\n", plans().size(), reads);
  quillery::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.printRatio("ReadFont / minimal reads", "BM_ReadFont", "BM_MinimalReads");
  return 0;
}
