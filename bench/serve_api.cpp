// The API server on this machine's catalogue, for load tests with wrk:
//
//   serve_api PORT             serves 127.0.0.1:PORT until SIGINT or SIGTERM
//   serve_api --dump FILE      writes the /v1/fonts answer to FILE and ends
//
// The catalogue is the one --list prints, with QUILLERY_BENCH_HOME as the home
// folder (bench/make_distinct_fonts.py fills one with 50,000 distinct faces).
// The dump is what a static server (nginx) should serve beside it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <pthread.h>

#include "base/constants.h"
#include "catalogue.h"
#include "helper/helper.h"

using namespace quillery;

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::string(argv[1]) == "--dump")) {
    std::fprintf(stderr, "usage: serve_api PORT | serve_api --dump FILE\n");
    return 2;
  }
  // Blocked before any thread starts, so that only sigwait below sees them.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  helper::Options options;
  options.Scan = bench::scanMachine;
  options.Version = std::string(kVersion);
  options.Kind = "app";
  options.Background = true;
  auto api = helper::New(std::move(options));
  const helper::StatePtr state = api->read(true);

  if (argc == 3) {
    std::ofstream(argv[2], std::ios::binary) << state->fontsAnswer->view();
    return 0;
  }
  const std::vector<int> ports{std::atoi(argv[1])};
  helper::Listened listened = helper::Listen(ports);
  if (!listened.listener) {
    std::fprintf(stderr, "serve_api: port %s is taken\n", argv[1]);
    return 1;
  }
  std::printf("serving %lld families (%zu bytes) on 127.0.0.1:%d\n", static_cast<long long>(state->families),
              state->fontsAnswer->view().size(), listened.port);
  std::fflush(stdout);
  quillery::StopSource stop;
  std::thread server([&] { api->Serve(stop.get_token(), std::move(*listened.listener)); });
  int signal = 0;
  sigwait(&stopping, &signal);
  stop.request_stop();
  server.join();
  return 0;
}
