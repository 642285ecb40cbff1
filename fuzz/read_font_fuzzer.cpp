// Feeds arbitrary bytes to ReadFont through a real file, since the reader
// only reads files. The first byte chooses the file's name (the kind rules
// that look at names: .dfont suitcases, .pcf.gz and .fon bitmaps); the rest
// is the file. One file per process, rewritten for every input, under four
// hard-linked names.
//
// Then the per-face reads (features, record, file) on every face ReadFont
// gave, and on a face described straight from the bytes' first directory
// whether or not it has names, once as read and once claiming to be whole,
// as a face does whose file changed after the scan.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/bytes.h"
#include "fonts/face.h"
#include "fonts/reads.h"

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

using quillery::Bytes;
using quillery::fonts::Face;

bool isFeatureTag(const std::string& tag) {
  if (tag.size() != 4) return false;
  for (char c : tag) {
    if (c != ' ' && !(c >= '0' && c <= '9') && !(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z')) return false;
  }
  return true;
}

// What the local API relies on: distinct valid tags in order; a record that
// is a whole sfnt file of 6 to 8 tables laid out back to back from 12 + 16 n
// and summing to 0xB1B0AFBA once head can hold its adjustment; a file of
// exactly the face's range.
void checkReads(const Face& face, std::int64_t size) {
  if (auto tags = quillery::fonts::FeaturesOf(face)) {
    for (std::size_t i = 0; i < tags->size(); ++i) {
      if (!isFeatureTag((*tags)[i]) || (i > 0 && !((*tags)[i - 1] < (*tags)[i]))) std::abort();
    }
  }
  if (auto record = quillery::fonts::RecordOf(face)) {
    const Bytes bytes(*record);
    const std::uint32_t n = quillery::u16(bytes, 4).value_or(0);
    if (n < 6 || n > 8) std::abort();
    std::uint64_t at = 12 + 16 * n;
    std::uint32_t headLength = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (quillery::u32(bytes, 20 + 16 * i).value_or(0) != at) std::abort();
      const std::uint32_t length = quillery::u32(bytes, 24 + 16 * i).value_or(0);
      if (quillery::latin1(bytes.subspan(12 + 16 * i, 4)) == "head") headLength = length;
      at += (std::uint64_t{length} + 3) / 4 * 4;
    }
    if (at != record->size()) std::abort();
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < record->size(); i += 4) sum += quillery::u32(bytes, static_cast<std::int64_t>(i)).value_or(0);
    if (headLength >= 12 && sum != 0xB1B0AFBA) std::abort();
  }
  if (auto file = quillery::fonts::FileOf(face)) {
    const std::int64_t expected = face.Kind == "dfont" ? face.End - face.Base : size;
    if (file->length != expected) std::abort();
  }
}

// The face at the start of the bytes (or of a suitcase's first resource).
void checkDescribedFace(const std::string& path, bool suitcase) {
  auto opened = quillery::fonts::openFont(path);
  if (!opened) std::abort();
  const quillery::fonts::FontFile& file = *opened;
  Face face;
  face.Path = path;
  face.Kind = suitcase ? "dfont" : "ttf";
  face.End = file.size();
  if (suitcase) {
    auto resources = quillery::fonts::dfontFaces(file);
    if (!resources || resources->empty()) return;
    face.Dir = face.Base = resources->front().base;
    face.End = std::min(file.size(), face.Base + resources->front().length);
  }
  quillery::fonts::Directory directory = quillery::fonts::directoryAt(file, face.Dir, face.Base, face.End);
  if (!directory.ok()) return;
  face.Version = directory.version;
  face.Tables = std::move(directory.tables);
  face.Damaged = directory.damaged;
  checkReads(face, file.size());
  face.Damaged = false;
  checkReads(face, file.size());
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
  if (read.nameWork > read.nameBudget) std::abort();
  for (const quillery::fonts::Face& face : read.faces) {
    if (face.Maker.Words.size() > 64 * 1024) std::abort();
    if (face.End > static_cast<std::int64_t>(count) || face.Base > face.End) std::abort();
    if (face.Weight < 1 || face.Weight > 1000) std::abort();
    if (face.Family.empty() && face.FullName.empty() && face.PostscriptName.empty()) std::abort();
    if (face.Kind == "ttc" || face.Kind == "dfont" ? face.Index < 0 || face.Index > 255 : face.Index != -1) {
      std::abort();
    }
    checkReads(face, static_cast<std::int64_t>(count));
  }
  checkDescribedFace(path, data[0] % kNameCount == 1);
  return 0;
}
