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

fonts::Result scanMachine() {
  const fonts::Env env = benchEnv();
  const fonts::InstalledList list = fonts::Installed(env);
  return fonts::Scan(list.how, list.paths, list.listed, std::nullopt, env);
}

}  // namespace quillery::bench
