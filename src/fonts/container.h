// The lowest layer of the font reader: opening a font file for positional
// reads, recognising its kind, reading one face's table directory and finding
// the faces of a data-fork suitcase. Nothing here reads a whole file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/system.h"
#include "fonts/descriptors.h"
#include "fonts/records.h"

namespace quillery::fonts {

// An open font file, owned by the function that opened it; closed by the
// destructor on every way out. Never shared between tasks.
class FontFile {
 public:
  FontFile() = default;
  // `stamp`: the file's status when it was opened.
  FontFile(int fd, const FileStamp& stamp)
      : fd_(fd), size_(stamp.size), id_{stamp.device, stamp.inode}, modified_(stamp.modified), changed_(stamp.changed) {}
  FontFile(FontFile&& other) noexcept;
  FontFile& operator=(FontFile&& other) noexcept;
  FontFile(const FontFile&) = delete;
  FontFile& operator=(const FontFile&) = delete;
  ~FontFile() { close(); }

  // The size the file system reported when the file was opened.
  std::int64_t size() const { return size_; }
  // The file opened, as the file system reported it then.
  const FileID& id() const { return id_; }
  // The descriptor, for a caller that sends the file's bytes on itself; it
  // stays owned by this object.
  int fd() const { return fd_; }
  // Whether the file still has the size and the modification and change
  // times it had when it was opened: asked after a read, it says that every
  // byte read was the file's content of that moment (a write between, even
  // in place at the same size, changes the times).
  bool unchanged() const;

  // Exactly `count` bytes at `offset` with one positional read, or kPastEnd
  // (without touching the file) when the range is not inside size().
  Expected<std::vector<std::uint8_t>> read(std::int64_t offset, std::int64_t count) const;
  // The same into `out`, reusing its storage.
  Expected<void> readInto(std::int64_t offset, std::int64_t count, std::vector<std::uint8_t>& out) const;
  // Exactly out.size() bytes at `offset` into memory the caller owns, so a
  // reader can fill its result in place; kPastEnd as above. On an error the
  // contents of `out` are unspecified.
  Expected<void> readInto(std::int64_t offset, std::span<std::uint8_t> out) const;

  void close();

 private:
  int fd_ = -1;
  std::int64_t size_ = 0;
  FileID id_;
  std::int64_t modified_ = 0;
  std::int64_t changed_ = 0;
};

// Opens `path` read-only without blocking (a named pipe in a path list must
// not hang the scan); anything but a regular file fails with "not a file".
// While the process is out of descriptors the open is tried again, waiting
// with `wait` (backOff unless given) between tries; when they all fail it
// fails with kNoDescriptors.
Expected<FontFile> openFont(const std::string& path);
Expected<FontFile> openFont(const std::string& path, const OpenWait& wait);
extern const Error kNoDescriptors;  // "out of file descriptors"

// What kindOf makes of a file.
struct KindOf {
  std::string kind;  // "ttf", "otf", "ttc" or "dfont"
  std::string skip;  // "woff", "type1" or "bitmap"
  bool recognised = false;
};

// The kind of a font file from its first bytes (at most 16) and its path.
KindOf kindOf(Bytes head, std::string_view path);

// sfnt versions of a readable TrueType or OpenType face.
inline constexpr std::uint32_t kTrueTypeVersion = 0x00010000;
inline constexpr std::uint32_t kAppleTrueType = 0x74727565;  // "true"
inline constexpr std::uint32_t kOpenTypeCFF = 0x4F54544F;    // "OTTO"
bool isSfntVersion(std::uint32_t version);

// A four-byte tag as one big-endian number, for comparing without touching
// the text; numeric order is byte order.
constexpr std::uint32_t tagCode(std::string_view tag) {
  std::uint32_t code = 0;
  for (char c : tag) code = code << 8 | static_cast<std::uint8_t>(c);
  return code;
}

// One face's table directory.
struct Directory {
  std::uint32_t version = 0;
  std::vector<Table> tables;
  bool damaged = false;  // some entry reaches past `end`
  std::optional<Error> error;  // why it failed; "no table directory" keeps `version`
  bool ok() const { return !error; }
};

// Reads the table directory at `dir`; offsets count from `base`.
Directory directoryAt(const FontFile& file, std::int64_t dir, std::int64_t base, std::int64_t end);

// One font resource of a suitcase.
struct Resource {
  std::int64_t base;    // position of the first data byte (after the 4-byte length)
  std::int64_t length;  // as stored; not checked against the file size
};

// Every "sfnt" resource of a data-fork suitcase, in map order, but no more
// than the first 256 (the most the reader describes): several type entries
// can share one reference list, so a small map could name billions.
Expected<std::vector<Resource>> dfontFaces(const FontFile& file);

}  // namespace quillery::fonts
