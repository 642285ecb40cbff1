#include "catalogue.h"

#include <cstdlib>
#include <optional>

#include "fonts/installed.h"
#include "fonts/scan.h"

namespace quillery::bench {

fonts::Env benchEnv() {
  fonts::Env env;
  env.OS = "linux";
  if (const char* home = std::getenv("QUILLERY_BENCH_HOME")) env.Home = home;
  return env;
}

namespace {

// Starts nothing: every run fails, so the installed list is the walk's.
class NoTools final : public ToolRunner {
 public:
  Expected<ToolOutput> run(const std::string& program, const std::vector<std::string>&, std::chrono::milliseconds,
                           Streams) const override {
    return fail("no tools in benchmarks: " + program);
  }
  void startDetached(const std::string&, const std::vector<std::string>&) const override {}
  Expected<std::optional<int>> startWatched(const std::string& program, const std::vector<std::string>&,
                                            std::chrono::milliseconds) const override {
    return fail("no tools in benchmarks: " + program);
  }
};

}  // namespace

fonts::InstalledList installedOf(const fonts::Env& env) { return fonts::Installed(env, NoTools(), nullptr); }

fonts::Result scanMachine() {
  const fonts::Env env = benchEnv();
  const fonts::InstalledList list = installedOf(env);
  return fonts::Scan(list.how, list.paths, list.listed, std::nullopt, env);
}

}  // namespace quillery::bench
