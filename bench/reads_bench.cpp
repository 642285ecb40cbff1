// RecordOf and FeaturesOf against the least any reader must do for the same
// result: open, status, the same positional reads, close (bench/bare_reads.h),
// over every face of the benchmark's font files.
//
// BM_*Interleaved run a read over all faces and the bare loop in turn in
// every iteration; their "ratio" is the median of the iterations' ratios.
// Before the benchmarks it prints how many allocations a call makes: the
// result's buffer is the only one wanted (a feature list may grow once per
// GSUB or GPOS table).
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bare_reads.h"
#include "fonts/face.h"
#include "fonts/reads.h"

namespace {

std::size_t allocations = 0;

}  // namespace

// Counts every allocation of the executable; the benchmarks read the count
// around single calls. Kept out of line, so that the compiler does not take
// the pairs of replaced operators for malloc meeting delete.
__attribute__((noinline)) void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using quillery::bench::Plan;
using quillery::fonts::Face;

struct Faces {
  std::vector<Face> faces;
  std::vector<Plan> record;    // the reads of RecordOf, one plan per face
  std::vector<Plan> features;  // the reads of FeaturesOf
};

const Faces& faces() {
  static const Faces made = [] {
    Faces out;
    for (const std::string& path : quillery::bench::benchFiles()) {
      for (Face& face : quillery::fonts::ReadFont(path).faces) out.faces.push_back(std::move(face));
    }
    for (const Face& face : out.faces) {
      out.record.push_back({face.Path, quillery::bench::recordReads([&] {
                              benchmark::DoNotOptimize(quillery::fonts::RecordOf(face));
                            })});
      out.features.push_back({face.Path, quillery::bench::recordReads([&] {
                                benchmark::DoNotOptimize(quillery::fonts::FeaturesOf(face));
                              })});
    }
    return out;
  }();
  return made;
}

void allRecords() {
  for (const Face& face : faces().faces) benchmark::DoNotOptimize(quillery::fonts::RecordOf(face));
}

void allFeatures() {
  for (const Face& face : faces().faces) benchmark::DoNotOptimize(quillery::fonts::FeaturesOf(face));
}

void BM_RecordOf(benchmark::State& state) {
  for (auto _ : state) allRecords();
  state.counters["per_face"] = quillery::bench::perItem(faces().faces.size());
}

void BM_RecordOfBare(benchmark::State& state) {
  std::vector<unsigned char> buffer;
  for (auto _ : state) quillery::bench::bareReads(faces().record, buffer);
  state.counters["per_face"] = quillery::bench::perItem(faces().faces.size());
}

void BM_RecordOfInterleaved(benchmark::State& state) {
  quillery::bench::interleaved(state, "record", allRecords, faces().record);
}

void BM_FeaturesOf(benchmark::State& state) {
  for (auto _ : state) allFeatures();
  state.counters["per_face"] = quillery::bench::perItem(faces().faces.size());
}

void BM_FeaturesOfBare(benchmark::State& state) {
  std::vector<unsigned char> buffer;
  for (auto _ : state) quillery::bench::bareReads(faces().features, buffer);
  state.counters["per_face"] = quillery::bench::perItem(faces().faces.size());
}

void BM_FeaturesOfInterleaved(benchmark::State& state) {
  quillery::bench::interleaved(state, "features", allFeatures, faces().features);
}

BENCHMARK(BM_RecordOf)->Unit(benchmark::kMillisecond)->Repetitions(7)->MinTime(0.2);
BENCHMARK(BM_RecordOfBare)->Unit(benchmark::kMillisecond)->Repetitions(7)->MinTime(0.2);
BENCHMARK(BM_RecordOfInterleaved)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_FeaturesOf)->Unit(benchmark::kMillisecond)->Repetitions(7)->MinTime(0.2);
BENCHMARK(BM_FeaturesOfBare)->Unit(benchmark::kMillisecond)->Repetitions(7)->MinTime(0.2);
BENCHMARK(BM_FeaturesOfInterleaved)->Unit(benchmark::kMillisecond)->MinTime(3);

// The most allocations one call made, and their mean over the faces.
template <class Read>
void printAllocations(const char* name, Read read) {
  std::size_t most = 0;
  std::size_t all = 0;
  for (const Face& face : faces().faces) {
    const std::size_t before = allocations;
    benchmark::DoNotOptimize(read(face));
    const std::size_t made = allocations - before;
    most = std::max(most, made);
    all += made;
  }
  std::printf("%s: %.2f allocations per call, at most %zu\n", name,
              static_cast<double>(all) / static_cast<double>(faces().faces.size()), most);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::size_t recordReads = 0;
  std::size_t featureReads = 0;
  for (const Plan& plan : faces().record) recordReads += plan.reads.size();
  for (const Plan& plan : faces().features) featureReads += plan.reads.size();
  std::printf("%zu faces; positional reads: %zu for the records, %zu for the feature lists\n", faces().faces.size(),
              recordReads, featureReads);
  printAllocations("RecordOf", quillery::fonts::RecordOf);
  printAllocations("FeaturesOf", quillery::fonts::FeaturesOf);
  quillery::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.printRatio("RecordOf / bare reads", "BM_RecordOf", "BM_RecordOfBare");
  reporter.printRatio("FeaturesOf / bare reads", "BM_FeaturesOf", "BM_FeaturesOfBare");
  return 0;
}
