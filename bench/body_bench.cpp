// What building and writing the catalogue body costs next to the scan it is
// made from, on this machine's own font folders as --list sees them with the
// home folder QUILLERY_BENCH_HOME (none when unset; bench/make_distinct_fonts.py
// fills one with 50,000 distinct faces). The "body/scan" counter is the ratio,
// measured side by side in each iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "catalogue.h"
#include "fonts/installed.h"
#include "fonts/scan.h"
#include "helper/body.h"

namespace quillery {
namespace {

using Clock = std::chrono::steady_clock;

// The installed list once: the benchmarks measure the scan, not the walk.
const fonts::InstalledList& installed() {
  static const fonts::InstalledList list = bench::installedOf(bench::benchEnv());
  return list;
}

fonts::Result scan() {
  const fonts::InstalledList& list = installed();
  return fonts::Scan(list.how, list.paths, list.listed, std::nullopt, bench::benchEnv());
}

std::int64_t facesOf(const fonts::Result& result) {
  std::int64_t faces = 0;
  for (const fonts::Family& family : result.Families) faces += static_cast<std::int64_t>(family.Faces.size());
  return faces;
}

void BM_Scan(benchmark::State& state) {
  std::int64_t faces = 0;
  for (auto _ : state) {
    fonts::Result result = scan();
    faces = facesOf(result);
    benchmark::DoNotOptimize(result);
  }
  state.counters["files"] = static_cast<double>(installed().paths.size());
  state.counters["faces"] = static_cast<double>(faces);
}

void BM_ListOf(benchmark::State& state) {
  const fonts::Result result = scan();
  for (auto _ : state) {
    helper::Listing listing = helper::ListOf(result);
    benchmark::DoNotOptimize(listing);
  }
  state.counters["faces"] = static_cast<double>(facesOf(result));
}

void BM_WriteBody(benchmark::State& state) {
  const auto style = state.range(0) != 0 ? JsonWriter::Style::kIndented : JsonWriter::Style::kCompact;
  const helper::Body body = helper::ListOf(scan()).body;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = helper::writeBody(body, style);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// One scan, then the body built from it and written indented (the --list
// path); the counter is the second time over the first.
void BM_BodyOverScan(benchmark::State& state) {
  double scanSeconds = 0, bodySeconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    fonts::Result result = scan();
    const auto scanned = Clock::now();
    std::string text = helper::writeBody(helper::ListOf(result).body, JsonWriter::Style::kIndented);
    const auto written = Clock::now();
    benchmark::DoNotOptimize(text);
    scanSeconds += std::chrono::duration<double>(scanned - start).count();
    bodySeconds += std::chrono::duration<double>(written - scanned).count();
  }
  state.counters["scan_ms"] = benchmark::Counter(1000 * scanSeconds, benchmark::Counter::kAvgIterations);
  state.counters["body_ms"] = benchmark::Counter(1000 * bodySeconds, benchmark::Counter::kAvgIterations);
  state.counters["body/scan"] = scanSeconds > 0 ? bodySeconds / scanSeconds : 0;
}

BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListOf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteBody)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BodyOverScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillery

BENCHMARK_MAIN();
