// Feeds arbitrary bytes to ReadFont through a real file, since the reader
// only reads files. The first byte chooses the file's name (the kind rules
// that look at names: .dfont suitcases, .pcf.gz and .fon bitmaps); the rest
// is the file. One file per process, rewritten for every input, under four
// hard-linked names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fonts/face.h"

namespace {

constexpr const char* kNames[] = {"x.ttf", "x.dfont", "x.pcf.gz", "x.fon"};
constexpr int kNameCount = 4;

struct Scratch {
  std::string folder;
  std::string paths[kNameCount];
  int fd = -1;
};

Scratch* scratch = nullptr;

void removeScratch() {
  if (scratch == nullptr) return;
  for (const std::string& path : scratch->paths) ::unlink(path.c_str());
  ::rmdir(scratch->folder.c_str());
}

Scratch& files() {
  if (scratch != nullptr) return *scratch;
  scratch = new Scratch;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/read-font-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  scratch->folder = pattern;
  for (int i = 0; i < kNameCount; ++i) scratch->paths[i] = scratch->folder + "/" + kNames[i];
  scratch->fd = ::open(scratch->paths[0].c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (scratch->fd < 0) std::abort();
  for (int i = 1; i < kNameCount; ++i) {
    if (::link(scratch->paths[0].c_str(), scratch->paths[i].c_str()) != 0) std::abort();
  }
  std::atexit(removeScratch);
  return *scratch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Scratch& s = files();
  const std::uint8_t* bytes = data + 1;
  const std::size_t count = size - 1;
  if (::ftruncate(s.fd, static_cast<off_t>(count)) != 0) std::abort();
  for (std::size_t done = 0; done < count;) {
    ssize_t n = ::pwrite(s.fd, bytes + done, count - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }

  const std::string& path = s.paths[data[0] % kNameCount];
  quillery::fonts::FontRead read = quillery::fonts::ReadFont(path);

  // What every caller relies on.
  if (!read.recognised && (!read.faces.empty() || !read.reason.empty())) std::abort();
  if (read.faces.empty() == read.reason.empty() && read.recognised) std::abort();
  for (const quillery::fonts::Face& face : read.faces) {
    if (face.End > static_cast<std::int64_t>(count) || face.Base > face.End) std::abort();
    if (face.Weight < 1 || face.Weight > 1000) std::abort();
    if (face.Family.empty() && face.FullName.empty() && face.PostscriptName.empty()) std::abort();
    if (face.Kind == "ttc" || face.Kind == "dfont" ? face.Index < 0 || face.Index > 255 : face.Index != -1) {
      std::abort();
    }
  }
  return 0;
}
