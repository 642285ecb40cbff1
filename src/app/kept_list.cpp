#include "app/kept_list.h"

#include <cstddef>
#include <filesystem>

#include "app/desktop.h"
#include "app/files.h"

namespace quillery::app {
namespace {

// Some hundred thousand paths with their stamps are a few tens of megabytes.
constexpr std::size_t kMostKept = std::size_t{256} << 20;

}  // namespace

std::string keptListFile(const fonts::Env& env) {
  const std::filesystem::path folder = desktopFor(env).cacheFolder(env);
  // Without a home folder the path would count from the working folder.
  if (!folder.is_absolute()) return {};
  return (folder / "fontconfig-list").string();
}

fonts::ListMemory keptListMemory(const fonts::Env& env) {
  const std::string path = keptListFile(env);
  if (path.empty()) return {};
  return {[path] { return readSmallFile(path, kMostKept); },
          [path](std::string_view bytes) {
            makeOwnFolder(std::filesystem::path(path).parent_path().string());
            // A list not kept, or not whole after a crash, is made again
            // next time: nothing to tell, and nothing to wait on the disk for.
            (void)writeFileWithMode(path, bytes, 0600, /*durable=*/false);
          }};
}

}  // namespace quillery::app
