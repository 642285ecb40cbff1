#include "app/entry.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/files.h"
#include "app/flows.h"
#include "app/kept_list.h"
#include "app/macos/objc.h"
#include "app/options.h"
#include "base/constants.h"
#include "base/fd.h"
#include "base/process.h"
#include "fonts/fontconfig.h"

namespace quillery::app {

int run(int argc, char** argv) {
  // The program started by itself to ask fontconfig for its list.
  if (argc == 2 && argv[1] == fonts::kListerArgument) return fonts::RunFontconfigLister(STDIN_FILENO, STDOUT_FILENO);

  // A write to a closed pipe or socket fails with EPIPE and is reported as
  // any failed write is, rather than ending the program in the middle of it.
  ignoreBrokenPipes();

  // The login item's frameworks; a failure is kept for it and stops nothing.
  objc::loadFrameworks();

  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "quillery-helper";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  const tl::expected<Options, Stop> read = readOptions(program, std::move(args));
  if (!read) {
    std::fputs(read.error().text.c_str(), stderr);
    return read.error().status;
  }
  const Options& options = *read;

  if (options.version) {
    std::fputs((std::string(kVersion) + "\n").c_str(), stdout);
    return 0;
  }
  // The one place the real tools are chosen; everything below is handed them.
  const ToolRunner& tools = systemTools();
  // fontconfig is asked by the program itself, run again as its lister. The
  // serving copy keeps its last list in the cache folder; --list, which
  // writes no file, uses the list kept there while it holds.
  const fonts::Env env = environment();
  const auto lister = [](fonts::ListMemory memory) {
    return [memory = std::move(memory)] {
      return fonts::fontconfigLister("/proc/self/exe", {std::string(fonts::kListerArgument)},
                                     fonts::kFontconfigDeadline, /*copy=*/true, memory);
    };
  };
  fonts::ListMemory memory = keptListMemory(env);
  if (options.list) {
    memory.write = nullptr;
    return listFlow(env, siteOf(options.origin), tools, lister(std::move(memory))().get());
  }

  // Each flow makes the folders it uses: the uninstall makes none.
  App app = appOf(options, env, tools);
  app.fontconfig = lister(std::move(memory));
  if (options.uninstall) return uninstallFlow(app);
  if (options.serve) return serveFlow(app);
  return defaultFlow(app, !options.noOpen);
}

}  // namespace quillery::app
