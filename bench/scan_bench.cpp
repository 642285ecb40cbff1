// The scan against the system calls it cannot avoid, over a large tree made
// by bench/make_tree.sh:
//
//   bench/make_tree.sh /tmp/font-tree
//   build/bench/bench/scan_bench /tmp/font-tree
//
// Reported side by side: a bare loop that lists the folders and, per file,
// opens it, asks its status and makes the positional reads the font reader
// makes, then closes it, in one thread and with the files shared among one
// thread per hardware thread; the sequential scan; the parallel scan. The first two
// also run in turn within each iteration of BM_InterleavedSequential, whose
// "scan/loop" counter is the median of their ratios, and the parallel two
// within each of BM_InterleavedParallel. Each scan
// run starts from the folder walk, as the catalogue's does. The peak memory
// of one walk and parallel scan is measured first, before this process has
// done anything else.
//
//   build/bench/bench/scan_bench --bare-loop /tmp/font-tree
//
// runs the parallel bare loop once as a whole process and ends, to be timed
// beside `quillery-helper --list` over the same tree (its home's .fonts):
// both then pay for starting a process, listing the folders and the reads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "fonts/face.h"
#include "fonts/folders.h"
#include "fonts/scan.h"

namespace {

using quillery::fonts::Env;
using quillery::fonts::Result;
using quillery::fonts::Scan;
using quillery::fonts::ScanOptions;

std::string gTree;
const Env kEnv{"linux", "/nonexistent-home", {}};

// The installed list's walk, without its file limit, so that it lists what the
// bare loop lists.
std::vector<std::string> walkTree() { return quillery::fonts::walk({gTree}, 8, std::size_t{1} << 30, nullptr).files; }

Result scanTree(unsigned threads) {
  return Scan("folders", walkTree(), std::nullopt, std::nullopt, kEnv, ScanOptions{threads});
}

// ---- The bare loop ----

std::uint32_t be16(const std::uint8_t* p) { return std::uint32_t{p[0]} << 8 | p[1]; }
std::uint32_t be32(const std::uint8_t* p) { return be16(p) << 16 | be16(p + 2); }

// Lists folders as cheaply as the kernel allows: one readdir pass each, the
// entry type from the listing, a status query only for links.
void listFolder(const std::string& folder, int depth, std::vector<std::string>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> subfolders;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = folder + "/" + entry->d_name;
    unsigned char type = entry->d_type;
    if (type == DT_LNK || type == DT_UNKNOWN) {
      struct stat status {};
      if (::stat(path.c_str(), &status) != 0) continue;
      type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      subfolders.push_back(std::move(path));
    } else if (type == DT_REG) {
      out.push_back(std::move(path));
    }
  }
  ::closedir(dir);
  if (depth < 8) {
    for (const std::string& sub : subfolders) listFolder(sub, depth + 1, out);
  }
}

bool readAt(int fd, std::int64_t size, std::int64_t offset, std::int64_t count, std::vector<std::uint8_t>& buffer) {
  if (offset < 0 || count < 0 || offset > size || count > size - offset) return false;
  buffer.resize(static_cast<std::size_t>(count));
  return ::pread(fd, buffer.data(), buffer.size(), offset) == count;
}

// The reads of one face: directory head, directory, name table (at most
// 4 MiB), 64 bytes of OS/2 and macStyle of head. Gives the bytes read.
std::int64_t readFace(int fd, std::int64_t size, std::int64_t dir, std::vector<std::uint8_t>& buffer) {
  if (!readAt(fd, size, dir, 12, buffer)) return 0;
  std::int64_t count = be16(buffer.data() + 4);
  if (!readAt(fd, size, dir + 12, 16 * count, buffer)) return 0;
  std::int64_t read = 12 + 16 * count;
  struct Want {
    std::uint32_t tag;
    std::int64_t at = 0, length = -1;
  } name{0x6E616D65}, os2{0x4F532F32}, head{0x68656164};
  for (std::int64_t i = 0; i < count; ++i) {
    const std::uint8_t* e = buffer.data() + 16 * i;
    std::int64_t at = be32(e + 8), length = be32(e + 12);
    for (Want* want : {&name, &os2, &head}) {
      if (be32(e) == want->tag && want->length < 0 && at + length <= size) {
        want->at = at;
        want->length = length;
      }
    }
  }
  if (name.length >= 0 && readAt(fd, size, name.at, std::min<std::int64_t>(name.length, 4 << 20), buffer)) {
    read += static_cast<std::int64_t>(buffer.size());
  }
  if (os2.length >= 0 && readAt(fd, size, os2.at, std::min<std::int64_t>(os2.length, 64), buffer)) {
    read += static_cast<std::int64_t>(buffer.size());
  }
  if (head.length >= 46 && readAt(fd, size, head.at + 44, 2, buffer)) read += 2;
  return read;
}

std::int64_t readLikeTheScan(const std::string& path, std::vector<std::uint8_t>& buffer) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  std::int64_t read = 0;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 12) {
    std::int64_t size = status.st_size;
    if (readAt(fd, size, 0, std::min<std::int64_t>(size, 16), buffer)) {
      std::uint32_t version = be32(buffer.data());
      if (version == 0x74746366 && readAt(fd, size, 8, 4, buffer)) {  // "ttcf"
        std::int64_t faces = std::min<std::uint32_t>(be32(buffer.data()), 256);
        if (readAt(fd, size, 12, 4 * faces, buffer)) {
          std::vector<std::int64_t> dirs;
          for (std::int64_t i = 0; i < faces; ++i) dirs.push_back(be32(buffer.data() + 4 * i));
          for (std::int64_t dir : dirs) read += readFace(fd, size, dir, buffer);
        }
      } else if (version == 0x00010000 || version == 0x74727565 || version == 0x4F54544F) {
        read += readFace(fd, size, 0, buffer);
      }
    }
  }
  ::close(fd);
  return read;
}

void BM_SystemCallLoop(benchmark::State& state) {
  std::vector<std::uint8_t> buffer;
  std::size_t files = 0;
  for (auto _ : state) {
    std::vector<std::string> paths;
    listFolder(gTree, 0, paths);
    std::int64_t read = 0;
    for (const std::string& path : paths) read += readLikeTheScan(path, buffer);
    benchmark::DoNotOptimize(read);
    files = paths.size();
  }
  state.counters["files"] = static_cast<double>(files);
}

// The bare loop with the files shared among `threads` threads, each claiming
// the next file: what the parallel scan can at best come down to. The
// folders are listed in one thread, as the walk lists them.
std::int64_t parallelLoop(unsigned threads, std::size_t* files = nullptr) {
  std::vector<std::string> paths;
  listFolder(gTree, 0, paths);
  if (files != nullptr) *files = paths.size();
  std::atomic<std::size_t> next{0};
  std::atomic<std::int64_t> total{0};
  auto work = [&] {
    std::vector<std::uint8_t> buffer;
    std::int64_t read = 0;
    for (std::size_t i; (i = next.fetch_add(1)) < paths.size();) read += readLikeTheScan(paths[i], buffer);
    total += read;
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& thread : pool) thread.join();
  return total;
}

unsigned hardwareThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

void BM_SystemCallLoopParallel(benchmark::State& state) {
  std::size_t files = 0;
  for (auto _ : state) benchmark::DoNotOptimize(parallelLoop(hardwareThreads(), &files));
  state.counters["files"] = static_cast<double>(files);
  state.counters["threads"] = hardwareThreads();
}

void BM_Walk(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(walkTree());
}

// The bare loop's listing alone, the floor of BM_Walk.
void BM_BareListing(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> paths;
    listFolder(gTree, 0, paths);
    benchmark::DoNotOptimize(paths);
  }
}

// The walk and the font reader alone, to tell the reader's share of the
// sequential scan from the scan's own.
void BM_WalkAndReadFont(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t faces = 0;
    for (const std::string& path : walkTree()) faces += quillery::fonts::ReadFont(path).faces.size();
    benchmark::DoNotOptimize(faces);
  }
}

void BM_ScanSequential(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(scanTree(1));
}

void BM_ScanParallel(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(scanTree(0));
  state.counters["threads"] = std::max(1u, std::thread::hardware_concurrency());
}

// The bare loop and the sequential scan in turn in every iteration, and the
// median of their ratios: the figure that holds up on a busy machine, where
// two benchmarks run one after the other may see different loads.
void BM_InterleavedSequential(benchmark::State& state) {
  std::vector<std::uint8_t> buffer;
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> paths;
    listFolder(gTree, 0, paths);
    std::int64_t read = 0;
    for (const std::string& path : paths) read += readLikeTheScan(path, buffer);
    benchmark::DoNotOptimize(read);
    const auto looped = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(scanTree(1));
    const auto scanned = std::chrono::steady_clock::now();
    ratios.push_back(std::chrono::duration<double>(scanned - looped) / std::chrono::duration<double>(looped - start));
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["scan/loop"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

// The same for the parallel bare loop and the parallel scan, each on one
// thread per hardware thread.
void BM_InterleavedParallel(benchmark::State& state) {
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(parallelLoop(hardwareThreads()));
    const auto looped = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(scanTree(0));
    const auto scanned = std::chrono::steady_clock::now();
    ratios.push_back(std::chrono::duration<double>(scanned - looped) / std::chrono::duration<double>(looped - start));
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["scan/loop"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

// The scan alone, on a list walked beforehand: how far the reading itself
// gains from the pool, the walk (sequential in both) left out.
void BM_ScanOnly(benchmark::State& state) {
  const std::vector<std::string> paths = walkTree();
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Scan("folders", paths, std::nullopt, std::nullopt, kEnv, ScanOptions{threads}));
  }
}

BENCHMARK(BM_SystemCallLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_SystemCallLoopParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_BareListing)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_WalkAndReadFont)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ScanSequential)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_InterleavedSequential)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);
BENCHMARK(BM_InterleavedParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
BENCHMARK(BM_ScanParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ScanOnly)->ArgName("threads")->Arg(1)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(3);

// Keeps each benchmark's real time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

double maxRssMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--bare-loop") {
    gTree = argv[2];
    std::size_t files = 0;
    const std::int64_t read = parallelLoop(hardwareThreads(), &files);
    std::printf("%zu files, %lld bytes read on %u threads\n", files, static_cast<long long>(read), hardwareThreads());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s [benchmark options] tree (made by bench/make_tree.sh)\n", argv[0]);
    return 2;
  }
  gTree = argv[1];

  // Peak memory first, while this process has done nothing else; it also
  // warms the page cache for the timed runs.
  double before = maxRssMiB();
  std::size_t faces = 0;
  std::size_t paths = 0;
  {
    paths = walkTree().size();
    Result result = scanTree(0);
    for (const auto& family : result.Families) faces += family.Faces.size();
    std::printf("peak memory: %.1f MiB before the scan, %.1f MiB after walk + parallel scan of %zu paths "
                "(%zu faces kept in %zu families, %zu skipped files)\n",
                before, maxRssMiB(), paths, faces, result.Families.size(), result.Skipped.size());
  }
  {
    // The tree repeats a hundred fonts, so the scan keeps few faces. Holding
    // every face read shows what a computer with as many distinct faces
    // would cost.
    double start = maxRssMiB();
    std::vector<quillery::fonts::FaceRef> all;
    for (const std::string& path : walkTree()) {
      for (auto& face : quillery::fonts::ReadFont(path).faces) {
        all.push_back(std::make_shared<const quillery::fonts::Face>(std::move(face)));
      }
    }
    double held = maxRssMiB();
    std::printf("holding all %zu faces read: peak %.1f MiB (%.0f bytes per face above the scan's peak)\n",
                all.size(), held, (held - start) * 1048576.0 / static_cast<double>(all.size()));
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto time = [&](const std::string& name) {
    for (const auto& [run, ms] : reporter.times) {
      if (run == name || run.rfind(name + "/", 0) == 0) return ms;
    }
    return 0.0;
  };
  double loop = time("BM_SystemCallLoop");
  double walk = time("BM_Walk");
  double reader = time("BM_WalkAndReadFont");
  double sequential = time("BM_ScanSequential");
  double parallel = time("BM_ScanParallel");
  double parallelLoop = time("BM_SystemCallLoopParallel");
  if (loop > 0 && sequential > 0 && parallel > 0) {
    std::printf("sequential scan / system-call loop: %.2f (target <= 1.5)\n", sequential / loop);
    if (parallelLoop > 0) {
      std::printf("parallel scan / parallel system-call loop: %.2f on %u hardware threads\n", parallel / parallelLoop,
                  hardwareThreads());
    }
    std::printf("sequential scan / parallel scan: %.2f on %u hardware threads (target >= 4 on >= 8 cores)\n",
                sequential / parallel, std::max(1u, std::thread::hardware_concurrency()));
    std::printf("walk alone / sequential scan: %.2f; walk and ReadFont alone / sequential scan: %.2f\n",
                walk / sequential, reader / sequential);
  }
  double onlySequential = time("BM_ScanOnly/threads:1");
  double onlyParallel = time("BM_ScanOnly/threads:0");
  if (onlySequential > 0 && onlyParallel > 0) {
    std::printf("scan alone (list walked beforehand), sequential / parallel: %.2f\n", onlySequential / onlyParallel);
  }
  benchmark::Shutdown();
  return 0;
}
