// The API server under load from wrk, against Debian's nginx serving the same
// bytes as static files on loopback, with the same wrk threads and
// connections and as many nginx workers as the server has I/O threads.
// bench/setup installs wrk and nginx.
//
//   QUILLERY_BENCH_HOME=folder   the home folder whose fonts form the
//                                catalogue (bench/make_distinct_fonts.py makes
//                                one of 50,000 faces); this machine's alone
//                                when unset
//   QUILLERY_BENCH_TREE=folder   the 50,000 paths of bench/make_tree.sh that
//                                the scan of BM_HelloDuringScan reads
//   QUILLERY_BENCH_THREADS=n     server I/O threads, nginx workers and wrk
//                                threads (2)
//   QUILLERY_BENCH_SECONDS=n     length of one wrk run (2)
//   QUILLERY_BENCH_ROUNDS=n      rounds of each comparison (7)
//   QUILLERY_BENCH_SCAN_PRIORITY=normal
//                                the scans of BM_HelloDuringScan read at the
//                                ordinary priority instead of giving way to
//                                the server's threads as the serving loop's do
//
// Every benchmark runs the two sides in turn within each round, which goes
// first alternating, so that the machine's load weighs on both alike;
// "ratio" is the median of the rounds' ratios (server over nginx, or with idle
// connections over without). Short runs in many rounds hold up better on a
// busy machine than a few long ones.
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/constants.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/stop.h"
#include "catalogue.h"
#include "fonts/scan.h"
#include "helper/body.h"
#include "helper/helper.h"
#include "helper/socket_io.h"

namespace quillery {
namespace {

namespace fs = std::filesystem;


int setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}
int threads() { return setting("QUILLERY_BENCH_THREADS", 2); }
int seconds() { return setting("QUILLERY_BENCH_SECONDS", 2); }
int rounds() { return setting("QUILLERY_BENCH_ROUNDS", 7); }
// The scans of BM_HelloDuringScan give way to the server's threads, as the
// serving loop's do, unless QUILLERY_BENCH_SCAN_PRIORITY=normal.
bool backgroundScans() {
  const char* value = std::getenv("QUILLERY_BENCH_SCAN_PRIORITY");
  return value == nullptr || std::string_view(value) != "normal";
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "http_bench: %s\n", what.c_str());
  std::exit(1);
}

// Every regular file under `folder`, as the scan benchmark reads its tree.
std::vector<std::string> filesUnder(const std::string& folder) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A write to a server that already hung up (nginx's, or ours before its
// runtime started) fails with EPIPE instead of ending the run.
[[maybe_unused]] const bool kBrokenPipesIgnored = (ignoreBrokenPipes(), true);

// A new connection to 127.0.0.1:port, or -1.
int connectTo(int port) {
  const int fd = helper::io::tcpSocket();
  if (fd < 0) return -1;
  const sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

// One request on a new connection, read to the end; the answer's bytes.
std::string get(int port, const std::string& target) {
  const int fd = connectTo(port);
  if (fd < 0) fail(std::string("cannot connect: ") + std::strerror(errno));
  std::string answer;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string bodyOf(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The API server on a free loopback port, serving on a thread of its own.
class Server {
 public:
  explicit Server(std::function<fonts::Result()> scan) {
    helper::Options options;
    options.Scan = std::move(scan);
    options.Version = std::string(kVersion);
    options.Kind = "app";
    options.Background = true;
    options.MaxAge = std::chrono::hours(24);  // cached for the whole run
    options.ioThreads = static_cast<unsigned>(threads());
    helper_ = helper::New(std::move(options));
    const std::vector<int> any{0};
    helper::Listened listened = helper::Listen(any);
    if (!listened.listener) fail("no free loopback port");
    port_ = listened.port;
    thread_ = std::thread([this, listener = std::move(*listened.listener)]() mutable {
      (void)helper_->Serve(stop_.get_token(), std::move(listener));
    });
  }
  ~Server() {
    stop_.request_stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<helper::Helper> helper_;
  int port_ = 0;
  quillery::StopSource stop_;
  std::thread thread_;
};

int freePort() {
  const int fd = helper::io::tcpSocket();
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    fail("no free port for nginx");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// nginx serving a folder of files on loopback with the API's own headers
// beside them, stopped on destruction.
class Nginx {
 public:
  explicit Nginx(const std::vector<std::pair<std::string, std::string>>& files) {
    char folder[] = "/tmp/quillery-nginx-XXXXXX";
    if (::mkdtemp(folder) == nullptr) fail("mkdtemp");
    prefix_ = folder;
    fs::permissions(prefix_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    for (const auto& [name, bytes] : files) {
      const fs::path path = fs::path(prefix_) / "root" / name;
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << bytes;
    }
    port_ = freePort();
    std::ofstream(prefix_ + "/nginx.conf")
        << "worker_processes " << threads() << ";\n"
        << "pid " << prefix_ << "/nginx.pid;\n"
        << "error_log " << prefix_ << "/error.log;\n"
        << "events { worker_connections 4096; }\n"
        << "http {\n"
        << "  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 100000000;\n"
        << "  client_body_temp_path " << prefix_ << "/tmp;\n  proxy_temp_path " << prefix_ << "/tmp;\n"
        << "  fastcgi_temp_path " << prefix_ << "/tmp;\n  uwsgi_temp_path " << prefix_ << "/tmp;\n"
        << "  scgi_temp_path " << prefix_ << "/tmp;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << prefix_ << "/root;\n"
        << "    default_type \"application/json; charset=utf-8\";\n"
        << "    add_header Cache-Control no-store;\n    add_header X-Content-Type-Options nosniff;\n"
        << "    etag off;\n  }\n}\n";
    const auto started = systemTools().run(kNginx, {"-p", prefix_, "-e", prefix_ + "/error.log", "-c", prefix_ + "/nginx.conf"},
                                           std::chrono::seconds(10));
    if (!started || started->status != 0) fail("nginx did not start (bench/setup installs it)");
  }
  ~Nginx() {
    (void)systemTools().run(kNginx, {"-p", prefix_, "-e", prefix_ + "/error.log", "-c", prefix_ + "/nginx.conf", "-s", "stop"},
                            std::chrono::seconds(10));
    // The master removes its pid file when it has stopped.
    for (int i = 0; i < 100 && fs::exists(prefix_ + "/nginx.pid"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::error_code ignored;
    fs::remove_all(prefix_, ignored);
  }
  int port() const { return port_; }

 private:
  static constexpr const char* kNginx = "/usr/sbin/nginx";
  std::string prefix_;
  int port_ = 0;
};

struct Load {
  double rps = 0;
  double p50ms = 0;
  double p99ms = 0;
};

double millis(const std::string& text) {
  const double value = std::atof(text.c_str());
  if (text.ends_with("us")) return value / 1000;
  if (text.ends_with("ms")) return value;
  if (text.ends_with("s")) return value * 1000;
  return value;
}

// One wrk run; `connections` open at once from threads() threads.
Load wrk(int port, const std::string& target, int connections) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  const auto ran = systemTools().run(
      "/usr/bin/wrk",
      {"-t", std::to_string(threads()), "-c", std::to_string(std::max(connections, threads())), "-d",
       std::to_string(seconds()) + "s", "--latency", url},
      std::chrono::seconds(seconds() + 30));
  if (!ran || ran->status != 0) fail("wrk failed (bench/setup installs it)");
  Load load;
  std::istringstream lines(ran->out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "Requests/sec:") load.rps = std::atof(second.c_str());
    if (first == "50%") load.p50ms = millis(second);
    if (first == "99%") load.p99ms = millis(second);
    if (first == "Non-2xx") fail("non-2xx answers from " + url);
  }
  return load;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Requests per second of two sides over the rounds, reported as the medians
// of each and of the rounds' ratios (first over second).
struct Comparison {
  std::vector<double> first, second, ratios;

  void add(const Load& a, const Load& b) {
    first.push_back(a.rps);
    second.push_back(b.rps);
    ratios.push_back(a.rps / b.rps);
  }
  void report(benchmark::State& state, const char* firstName, const char* secondName) const {
    state.counters[firstName] = median(first);
    state.counters[secondName] = median(second);
    state.counters["ratio"] = median(ratios);
  }
};

// Rounds of the server and nginx in turn on the same load.
void sideBySide(benchmark::State& state, int serverPort, const std::string& serverTarget, int nginxPort,
                const std::string& nginxTarget, std::size_t bytes) {
  const int connections = static_cast<int>(state.range(0));
  Comparison comparison;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      Load server, nginx;
      if (round % 2 == 0) {
        server = wrk(serverPort, serverTarget, connections);
        nginx = wrk(nginxPort, nginxTarget, connections);
      } else {
        nginx = wrk(nginxPort, nginxTarget, connections);
        server = wrk(serverPort, serverTarget, connections);
      }
      comparison.add(server, nginx);
    }
  }
  comparison.report(state, "server_rps", "nginx_rps");
  state.counters["bytes"] = static_cast<double>(bytes);
}

Server& machineServer() {
  static Server server(bench::scanMachine);
  return server;
}

// The cached catalogue: the first request scans, the rest share its bytes.
void BM_Fonts(benchmark::State& state) {
  const std::string body = bodyOf(get(machineServer().port(), "/v1/fonts"));
  if (body.empty()) fail("no catalogue");
  Nginx nginx({{"v1/fonts", body}});
  sideBySide(state, machineServer().port(), "/v1/fonts", nginx.port(), "/v1/fonts", body.size());
}

// A whole font file (/v1/file) against nginx serving the same file: the
// largest font of this machine's catalogue up to 2 MiB, a size pages load.
void BM_File(benchmark::State& state) {
  constexpr std::uintmax_t kMost = 2 << 20;
  const fonts::Result scanned = bench::scanMachine();
  const fonts::Face* chosen = nullptr;
  std::uintmax_t chosenSize = 0;
  for (const fonts::Family& family : scanned.Families) {
    for (const fonts::FaceRef& face : family.Faces) {
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(face->Path, ec);
      if (!ec && face->Index < 0 && size <= kMost && size > chosenSize) {
        chosen = face.get();
        chosenSize = size;
      }
    }
  }
  if (chosen == nullptr) fail("no font file of 2 MiB or less");
  (void)get(machineServer().port(), "/v1/fonts");  // the identifiers come with the catalogue
  const std::string target = "/v1/file/" + helper::FaceID(*chosen);
  const std::string body = bodyOf(get(machineServer().port(), target));
  if (body.size() != chosenSize) fail("no file at " + target);
  Nginx nginx({{"font", body}});
  sideBySide(state, machineServer().port(), target, nginx.port(), "/font", body.size());
}

// Hello against a static file of the same size.
void BM_Hello(benchmark::State& state) {
  (void)get(machineServer().port(), "/v1/fonts");  // hello shows the last scan's system
  const std::string body = bodyOf(get(machineServer().port(), "/v1/hello"));
  if (body.empty()) fail("no hello");
  Nginx nginx({{"hello", std::string(body.size(), 'x')}});
  sideBySide(state, machineServer().port(), "/v1/hello", nginx.port(), "/hello", body.size());
}

// Hello latency while scans of the 50,000-path tree follow one another: a
// client asks for a fresh catalogue again as soon as each scan ends.
void BM_HelloDuringScan(benchmark::State& state) {
  const char* tree = std::getenv("QUILLERY_BENCH_TREE");
  if (tree == nullptr) {
    state.SkipWithError("QUILLERY_BENCH_TREE is not set (bench/make_tree.sh makes the tree)");
    return;
  }
  const std::vector<std::string> paths = filesUnder(tree);
  std::atomic<int> scans{0};
  Server server([&] {
    fonts::Env env;
    env.OS = "linux";
    fonts::ScanOptions options;
    options.background = backgroundScans();
    fonts::Result result = fonts::Scan("folders", paths, std::nullopt, std::nullopt, env, options);
    ++scans;
    return result;
  });
  std::vector<double> p50, p99;
  int scansDuring = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::thread rescanning([&] {
      while (!stop) (void)get(server.port(), "/v1/fonts?fresh");
    });
    // The first scan has ended and the next one is under way.
    while (scans == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int before = scans;
    const Load load = wrk(server.port(), "/v1/hello", static_cast<int>(state.range(0)));
    scansDuring += scans - before;
    stop = true;
    rescanning.join();
    p50.push_back(load.p50ms);
    p99.push_back(load.p99ms);
  }
  state.counters["paths"] = static_cast<double>(paths.size());
  state.counters["scans_during"] = scansDuring;
  state.counters["p50_ms"] = median(p50);
  state.counters["p99_ms"] = median(p99);
}

// Bytes the allocator has handed out and not got back, over every arena. The
// resident size says little here: idle connections reuse memory that the
// connections of the wrk runs before gave back.
std::size_t heapInUse() {
#if defined(__APPLE__)
  malloc_statistics_t stats{};
  ::malloc_zone_statistics(nullptr, &stats);  // every zone
  return stats.size_in_use;
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Connections that have had one answer and then wait, kept alive.
std::vector<int> idleConnections(int port, int count) {
  std::vector<int> fds;
  const std::string request = "GET /v1/hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    const int fd = connectTo(port);
    if (fd < 0) fail("could not open idle connection " + std::to_string(i) + ": " + std::strerror(errno));
    (void)::send(fd, request.data(), request.size(), 0);
    char buffer[4096];
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) fail("no answer on an idle connection");
    fds.push_back(fd);
  }
  return fds;
}

// New requests with 1,000 idle keep-alive connections open beside them,
// against the same load without them, and the memory each idle one holds.
void BM_IdleConnections(benchmark::State& state) {
  constexpr int kIdle = 1000;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2 * kIdle + 256) {
    state.SkipWithError("too few file descriptors for 1,000 idle connections");
    return;
  }
  Server& server = machineServer();
  (void)get(server.port(), "/v1/fonts");
  Comparison comparison;
  double perConnection = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      const auto load = [&] { return wrk(server.port(), "/v1/hello", static_cast<int>(state.range(0))); };
      Load alone, crowded;
      if (round % 2 == 0) alone = load();
      const std::size_t before = heapInUse();
      const std::vector<int> idle = idleConnections(server.port(), kIdle);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // answers written, buffers settled
      perConnection = (static_cast<double>(heapInUse()) - static_cast<double>(before)) / kIdle;
      crowded = load();
      for (int fd : idle) ::close(fd);
      if (round % 2 == 1) alone = load();
      comparison.add(crowded, alone);
    }
  }
  comparison.report(state, "rps_with_idle", "rps_alone");
  state.counters["heap_bytes_per_idle"] = perConnection;
}

BENCHMARK(BM_Fonts)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_File)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Hello)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_HelloDuringScan)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_IdleConnections)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quillery
