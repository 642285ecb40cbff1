// Builds font files byte by byte for tests: single faces, collections and
// data-fork suitcases, plus the few tables tests fill in by hand. Everything
// is big-endian; nothing is checked, so tests can build broken files on
// purpose (patch the result with putU16/putU32, or write a bare directory).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillery::testing {

using ByteVector = std::vector<std::uint8_t>;

// Appending big-endian numbers and 4-byte tags (a shorter tag is padded with
// spaces, a longer one cut).
void addU8(ByteVector& out, std::uint8_t value);
void addU16(ByteVector& out, std::uint16_t value);
void addU32(ByteVector& out, std::uint32_t value);
void addTag(ByteVector& out, std::string_view tag);
void addBytes(ByteVector& out, const ByteVector& bytes);

// Overwriting a number in place; `offset` must lie inside `bytes`.
void putU16(ByteVector& bytes, std::size_t offset, std::uint16_t value);
void putU32(ByteVector& bytes, std::size_t offset, std::uint32_t value);

struct TableBytes {
  std::string tag;
  ByteVector bytes;
};

// One face: the 12-byte header, the directory (entry i at 12 + 16 i: tag,
// checksum 0, offset, length) and the tables in the given order, each starting
// on a 4-byte boundary. Table offsets count from `base`, so the bytes are
// right for a face placed at file position `base` of a bigger file.
ByteVector sfnt(const std::vector<TableBytes>& tables, std::uint32_t version = 0x00010000,
                std::int64_t base = 0);

// A bare directory with `count` as given, which need not match `entries`, and
// no table data: for broken counts and entries that point anywhere.
struct Entry {
  std::string tag;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};
ByteVector directory(std::uint32_t version, std::uint16_t count, const std::vector<Entry>& entries);

// A "ttcf" collection: header, one directory position per face (at 12 + 4 i),
// then the faces; table offsets are absolute file positions.
ByteVector collection(const std::vector<std::vector<TableBytes>>& faces);

// Resources of one type for a suitcase.
struct ResourceType {
  std::string type;
  std::vector<ByteVector> resources;
};

// A data-fork resource file (.dfont) holding one "sfnt" resource per face (no
// "sfnt" type at all when `faces` is empty);
// each face's table offsets count from its resource's first data byte.
// `before` puts other resource types in the map ahead of "sfnt".
// Layout: the 16-byte header at 0 (data offset, map offset, data length, map
// length), resource data from kSuitcaseData (each a 4-byte length and the
// bytes), then the map: a copy of the header, 8 reserved bytes, the type list
// offset (28) at 24 and the name list offset at 26, the type list at 28 and
// the reference lists after it.
inline constexpr std::uint32_t kSuitcaseData = 256;
ByteVector suitcase(const std::vector<std::vector<TableBytes>>& faces,
                    const std::vector<ResourceType>& before = {});

// A format 0 name table with the records in the given order.
struct NameEntry {
  std::uint16_t platform, encoding, lang, id;
  ByteVector bytes;
};
ByteVector nameTable(const std::vector<NameEntry>& entries);
// A hostile name table: `before` and `after` as nameTable stores them, with
// `count` copies of `shared` between them whose bytes are stored once, every
// copy viewing them. The strings of `before` and `after` must stay small:
// every string starts within 64 KiB of the storage.
ByteVector sharedNameTable(const std::vector<NameEntry>& before, const NameEntry& shared, std::size_t count,
                           const std::vector<NameEntry>& after);

// UTF-16BE of UTF-8 text (expects valid UTF-8).
ByteVector utf16(std::string_view utf8);
// The bytes of a text as they are.
ByteVector bytesOf(std::string_view text);

// An OS/2 table with the fields that the catalogue reads (usWeightClass at 4,
// fsType at 8, achVendID at 58 padded with spaces, fsSelection at 62), the
// rest zero, cut or zero-padded to `length`.
ByteVector os2(std::uint16_t weight, std::int32_t fsType, std::string_view vendor,
               std::uint16_t fsSelection, std::size_t length = 78);

// A head table with the magic number, 1000 units per em and macStyle at 44,
// cut or zero-padded to `length`.
ByteVector head(std::uint16_t macStyle, std::size_t length = 54);

// A GSUB or GPOS table: the 10-byte header with `listOffset` as its feature
// list offset, then at 10 a feature list of `count` (which need not match
// `tags`) and one record per tag (feature offset 0). With `listOffset` 0 the
// list is left out.
ByteVector featureTable(std::uint16_t listOffset, std::uint16_t count, const std::vector<std::string>& tags);

// The tables a face's record is made of (OS/2, cmap, head, hhea, maxp, name
// with `family` as family, full and PostScript name, and a version 2.0 post
// longer than 32 bytes), each small but well-formed, in directory order.
// Several lengths are not multiples of 4.
std::vector<TableBytes> recordFace(std::string_view family);

// recordFace's tables with the ones FreeType needs before fontconfig lists a
// face (hmtx, and loca and glyf for one empty glyph), in directory order: a
// file that fontconfig and the program both take, for tests that start the real
// program on fonts of their own.
std::vector<TableBytes> listedFace(std::string_view family);

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes `bytes` to `name` inside the folder (making sub-folders as needed)
  // and gives the file's path.
  std::string write(std::string_view name, const ByteVector& bytes) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quillery::testing
