#include "fonts/container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <re2/re2.h>

#include "base/text.h"

namespace quillery::fonts {

namespace {

const Error kNotAFile{"not a file"};
const Error kNoDirectory{"no table directory"};
const Error kNotResourceFile{"not a resource file"};

// A directory claiming more tables than this is garbage; real fonts have a
// few dozen, and the cap bounds the bytes read per face.
constexpr std::int64_t kMaxTables = 1024;

// The reader describes at most this many faces of a suitcase. Several "sfnt"
// type entries may share one reference list, so a small hostile map could
// otherwise name billions of resources.
constexpr std::size_t kMaxSuitcaseFaces = 256;

// The most of a suitcase's resource map that is read. The map is walked
// through 16-bit offsets: the type list lies within 64 KiB of the map's
// start, its entries within 8 x 65,536 bytes after it, and the reference
// lists within 64 KiB of the type list with 12-byte references, 65,536 to a
// list; nothing past 917,504 bytes is ever looked at. A map length from the
// file would otherwise size the read (gigabytes for a sparse file).
constexpr std::int64_t kMaxMapBytes = 1 << 20;

// The start of a Type 1 font in text form.
const RE2& type1Pattern() {
  static const RE2 compiled{"^%!(PS-AdobeFont|FontType1)"};
  return compiled;
}

bool endsWithLower(std::string_view path, std::string_view suffix) {
  if (path.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), path.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char want, char have) { return want == asciiLower(have); });
}

bool beginsWith(Bytes bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                                                     [](char want, std::uint8_t have) {
                                                       return static_cast<std::uint8_t>(want) == have;
                                                     });
}

KindOf readable(std::string kind) { return {std::move(kind), {}, true}; }
KindOf skipped(std::string reason) { return {{}, std::move(reason), true}; }

}  // namespace

bool isSfntVersion(std::uint32_t v) { return v == kTrueTypeVersion || v == kAppleTrueType || v == kOpenTypeCFF; }

FontFile::FontFile(FontFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)),
      id_(other.id_),
      modified_(other.modified_),
      changed_(other.changed_) {}

FontFile& FontFile::operator=(FontFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    id_ = other.id_;
    modified_ = other.modified_;
    changed_ = other.changed_;
  }
  return *this;
}

bool FontFile::unchanged() const {
  FileStamp now;
  return fd_ >= 0 && fileStampOf(fd_, now) && now.size == size_ && now.modified == modified_ &&
         now.changed == changed_;
}

void FontFile::close() {
  // Not retried on EINTR: the descriptor is released either way on Linux and
  // macOS, and a retry could close a descriptor another thread just opened.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Expected<void> FontFile::readInto(std::int64_t offset, std::span<std::uint8_t> out) const {
  const auto count = static_cast<std::int64_t>(out.size());
  if (!fits(size_, offset, count)) return fail(kPastEnd);
  std::int64_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd_, out.data() + done, static_cast<std::size_t>(count - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError(errno));
    // The file shrank since it was opened: the bytes lie past its end now.
    if (n == 0) return fail(kPastEnd);
    done += n;
  }
  return {};
}

Expected<void> FontFile::readInto(std::int64_t offset, std::int64_t count, std::vector<std::uint8_t>& out) const {
  if (!fits(size_, offset, count)) return fail(kPastEnd);
  out.resize(static_cast<std::size_t>(count));
  auto done = readInto(offset, std::span<std::uint8_t>(out));
  if (!done) out.clear();
  return done;
}

Expected<std::vector<std::uint8_t>> FontFile::read(std::int64_t offset, std::int64_t count) const {
  std::vector<std::uint8_t> out;
  if (auto done = readInto(offset, count, out); !done) return fail(done.error());
  return out;
}

const Error kNoDescriptors{"out of file descriptors", Errc::noDescriptors};

Expected<FontFile> openFont(const std::string& path) { return openFont(path, backOff); }

Expected<FontFile> openFont(const std::string& path, const OpenWait& wait) {
  // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a
  // writer for ever. It changes nothing for the regular files that pass.
  auto open = [&path] {
    int fd = -1;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  const int fd = openRetrying(open, -1, wait);
  if (fd < 0) return fail(outOfDescriptors(errno) ? kNoDescriptors : osError(errno));
  FileStamp stamp;
  bool regular = false;
  if (!fileStampOf(fd, stamp, &regular) || !regular) {
    ::close(fd);
    return fail(kNotAFile);
  }
  return FontFile(fd, stamp);
}

KindOf kindOf(Bytes head, std::string_view path) {
  head = head.first(std::min<std::size_t>(head.size(), 16));
  // The tests below compare only ASCII bytes, for which latin1 of the head is
  // the head itself; only the Type 1 pattern needs the text.
  if (head.size() >= 4) {
    const std::uint32_t v = u32(head, 0).value_or(0);
    if (isSfntVersion(v)) return readable(v == kOpenTypeCFF ? "otf" : "ttf");
    if (v == 0x74746366) return readable("ttc");                      // "ttcf"
    if (v == 0x774F4646 || v == 0x774F4632) return skipped("woff");  // "wOFF", "wOF2"
    if (head[0] == 0x80 && head[1] == 0x01) return skipped("type1");  // PFB segment header
    if (beginsWith(head, "%!") && RE2::PartialMatch(latin1(head), type1Pattern())) return skipped("type1");
    if (v == 0x01666370) return skipped("bitmap");  // PCF
    if (beginsWith(head, "STARTFONT")) return skipped("bitmap");  // BDF
    if (head[0] == 0x1F && head[1] == 0x8B && (endsWithLower(path, ".pcf.gz") || endsWithLower(path, ".bdf.gz"))) {
      return skipped("bitmap");
    }
    if (beginsWith(head, "MZ") && endsWithLower(path, ".fon")) return skipped("bitmap");
  }
  // A suitcase has no signature of its own: its header is four offsets.
  if (endsWithLower(path, ".dfont")) return readable("dfont");
  return {};
}

Directory directoryAt(const FontFile& file, std::int64_t dir, std::int64_t base, std::int64_t end) {
  Directory out;
  std::array<std::uint8_t, 12> head{};
  if (auto done = file.readInto(dir, std::span<std::uint8_t>(head)); !done) {
    out.error = done.error();
    return out;
  }
  out.version = u32(head, 0).value_or(0);
  const std::int64_t count = u16(head, 4).value_or(0);
  if (count == 0 || count > kMaxTables) {
    out.error = kNoDirectory;
    return out;
  }
  // dir + 12 cannot overflow: the first read proved it lies inside the file.
  std::vector<std::uint8_t> bytes;
  if (auto done = file.readInto(dir + 12, 16 * count, bytes); !done) {
    out.error = done.error();
    return out;
  }
  out.tables.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    // Of a fixed size, so the compiler drops the accessors' bounds checks.
    const Bytes entry = Bytes(bytes).subspan(static_cast<std::size_t>(16 * i), 16);
    const std::int64_t offset = base + u32(entry, 8).value_or(0);
    const std::int64_t length = u32(entry, 12).value_or(0);
    out.tables.push_back(Table{latin1(entry.first(4)), offset, length});
    if (end < offset + length) out.damaged = true;
  }
  return out;
}

Expected<std::vector<Resource>> dfontFaces(const FontFile& file) {
  std::vector<std::uint8_t> header;
  if (auto done = file.readInto(0, 16, header); !done) return fail(done.error());
  const std::int64_t dataOffset = u32(header, 0).value_or(0);
  const std::int64_t mapOffset = u32(header, 4).value_or(0);
  const std::int64_t mapLength = u32(header, 12).value_or(0);
  if (file.size() < mapOffset + 28 || mapLength < 30) return fail(kNotResourceFile);

  std::vector<std::uint8_t> map;
  if (auto done = file.readInto(mapOffset, std::min({mapLength, file.size() - mapOffset, kMaxMapBytes}), map);
      !done) {
    return fail(done.error());
  }
  auto typeList = u16(map, 24);
  if (!typeList) return fail(typeList.error());
  auto lastType = u16(map, *typeList);
  if (!lastType) return fail(lastType.error());

  std::vector<Resource> faces;
  std::vector<std::uint8_t> length;
  for (std::int64_t t = 0; t <= *lastType; ++t) {
    const std::int64_t entry = *typeList + 2 + 8 * t;
    // Entries only move further on, so once one is cut off all the rest are.
    if (!fits(static_cast<std::int64_t>(map.size()), entry, 4)) break;
    if (latin1(Bytes(map).subspan(static_cast<std::size_t>(entry), 4)) != "sfnt") continue;
    auto lastReference = u16(map, entry + 4);
    if (!lastReference) return fail(lastReference.error());
    auto references = u16(map, entry + 6);
    if (!references) return fail(references.error());
    for (std::int64_t k = 0; k <= *lastReference; ++k) {
      if (faces.size() == kMaxSuitcaseFaces) return faces;
      auto offset = u24(map, *typeList + *references + 12 * k + 5);
      if (!offset) return fail(offset.error());
      const std::int64_t at = dataOffset + *offset;
      if (auto done = file.readInto(at, 4, length); !done) return fail(done.error());
      faces.push_back(Resource{at + 4, u32(length, 0).value_or(0)});
    }
  }
  return faces;
}

}  // namespace quillery::fonts
