// The record of a face: a small sfnt font file made of the face's naming and
// metric tables only. Its size is known from the directory before anything is
// read, so the record is built in one buffer of its final size, each table
// read straight into its place.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "fonts/container.h"
#include "fonts/reads.h"

namespace quillery::fonts {

namespace {

// The tables of the record, in ascending byte order of their tags (the order
// an sfnt directory wants), and those a face must have for it.
constexpr std::array<std::string_view, 8> kRecordTables{"OS/2", "cmap", "fvar", "head",
                                                        "hhea", "maxp", "name", "post"};
constexpr std::array<std::string_view, 6> kRecordNeeds{"OS/2", "cmap", "head", "hhea", "maxp", "name"};

// sfnt header: version, table count, search range, entry selector, range
// shift; then one directory entry per table: tag, checksum, offset, length.
constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kEntryBytes = 16;
constexpr std::size_t kNumTablesAt = 4;
constexpr std::size_t kSearchRangeAt = 6;
constexpr std::size_t kEntrySelectorAt = 8;
constexpr std::size_t kRangeShiftAt = 10;
constexpr std::size_t kEntryChecksumAt = 4;
constexpr std::size_t kEntryOffsetAt = 8;
constexpr std::size_t kEntryLengthAt = 12;

// post keeps only its fixed 32-byte header, made version 3.0: no glyph names.
constexpr std::int64_t kPostBytes = 32;
constexpr std::uint32_t kPostVersion3 = 0x00030000;
// head's checkSumAdjustment: zero while checksums are summed, then set so the
// whole file sums to the magic number below.
constexpr std::size_t kCheckSumAdjustmentAt = 8;
constexpr std::uint32_t kWholeFileSum = 0xB1B0AFBA;

// Table offsets are 32-bit: a bigger record could not say where its tables are.
constexpr std::size_t kMaxRecordBytes = 0xFFFFFFFF;

constexpr std::size_t padded(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

void put32(std::span<std::uint8_t> at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

void put16(std::span<std::uint8_t> at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

// The sum modulo 2^32 of `bytes` (a multiple of 4 long) as big-endian 32-bit
// numbers: the sums of each byte column of the words, shifted into place.
// Eight bytes are added at a time as four 16-bit lanes of the even and of the
// odd bytes, which fill up after 256 additions; this runs at several bytes a
// cycle without vector instructions beyond the baseline.
std::uint32_t checksum(std::span<const std::uint8_t> bytes) {
  constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FF;
  constexpr std::size_t kLaneAdds = 256;
  std::uint64_t columns[4] = {0, 0, 0, 0};
  const std::size_t blocks = bytes.size() / 8;
  for (std::size_t i = 0; i < blocks;) {
    const std::size_t stop = std::min(blocks, i + kLaneAdds);
    std::uint64_t even = 0;  // file bytes 0, 2, 4, 6 of each block, lowest lane first
    std::uint64_t odd = 0;   // file bytes 1, 3, 5, 7
    for (; i < stop; ++i) {
      std::uint64_t block;
      std::memcpy(&block, bytes.data() + 8 * i, 8);
      if constexpr (std::endian::native == std::endian::big) block = __builtin_bswap64(block);
      even += block & kEvenBytes;
      odd += (block >> 8) & kEvenBytes;
    }
    columns[0] += (even & 0xFFFF) + (even >> 32 & 0xFFFF);
    columns[2] += (even >> 16 & 0xFFFF) + (even >> 48);
    columns[1] += (odd & 0xFFFF) + (odd >> 32 & 0xFFFF);
    columns[3] += (odd >> 16 & 0xFFFF) + (odd >> 48);
  }
  for (std::size_t at = 8 * blocks; at + 4 <= bytes.size(); at += 4) {
    for (std::size_t c = 0; c < 4; ++c) columns[c] += bytes[at + c];
  }
  return static_cast<std::uint32_t>((columns[0] << 24) + (columns[1] << 16) + (columns[2] << 8) + columns[3]);
}

// One table of the record: where it comes from and how much of it is taken.
struct Part {
  const Table* source = nullptr;
  std::int64_t length = 0;
};

}  // namespace

std::optional<std::vector<std::uint8_t>> RecordOf(const Face& face) {
  if (face.Damaged || !isSfntVersion(face.Version)) return std::nullopt;
  const std::optional<FontFile> opened = openScanned(face);
  if (!opened) return std::nullopt;
  return RecordIn(face, *opened);
}

std::optional<std::vector<std::uint8_t>> RecordIn(const Face& face, const FontFile& file) {
  if (face.Damaged || !isSfntVersion(face.Version)) return std::nullopt;

  // The first entry of a tag counts.
  std::array<const Table*, kRecordTables.size()> found{};
  for (const Table& table : face.Tables) {
    for (std::size_t t = 0; t < kRecordTables.size(); ++t) {
      if (found[t] == nullptr && table.Tag == kRecordTables[t]) found[t] = &table;
    }
  }
  for (std::string_view need : kRecordNeeds) {
    for (std::size_t t = 0; t < kRecordTables.size(); ++t) {
      if (kRecordTables[t] == need && found[t] == nullptr) return std::nullopt;
    }
  }

  std::array<Part, kRecordTables.size()> parts;
  std::size_t count = 0;
  std::size_t size = 0;
  for (std::size_t t = 0; t < kRecordTables.size(); ++t) {
    const Table* table = found[t];
    if (table == nullptr) continue;
    std::int64_t length = table->Length;
    if (kRecordTables[t] == "post") {
      if (length < kPostBytes) continue;  // too short to be a post table at all
      length = kPostBytes;
    }
    // Checked against the file as it is now, before the buffer is sized from
    // the lengths: a file that shrank since the scan gives nothing.
    if (!fits(file.size(), table->Offset, length)) return std::nullopt;
    parts[count++] = Part{table, length};
    size += padded(static_cast<std::size_t>(length));
  }
  const std::size_t tablesAt = kHeaderBytes + kEntryBytes * count;
  size += tablesAt;
  if (size > kMaxRecordBytes) return std::nullopt;

  std::vector<std::uint8_t> record(size);  // zero, which the padding needs
  const std::span<std::uint8_t> bytes(record);
  put32(bytes.subspan(0), face.Version);
  put16(bytes.subspan(kNumTablesAt), static_cast<std::uint16_t>(count));
  std::uint16_t selector = 0;
  while ((std::size_t{2} << selector) <= count) ++selector;
  const auto searchRange = static_cast<std::uint16_t>(kEntryBytes << selector);
  put16(bytes.subspan(kSearchRangeAt), searchRange);
  put16(bytes.subspan(kEntrySelectorAt), selector);
  put16(bytes.subspan(kRangeShiftAt), static_cast<std::uint16_t>(kEntryBytes * count - searchRange));

  std::uint32_t sum = 0;
  std::span<std::uint8_t> head;
  std::size_t at = tablesAt;
  for (std::size_t i = 0; i < count; ++i) {
    const Part& part = parts[i];
    const auto length = static_cast<std::size_t>(part.length);
    const std::span<std::uint8_t> table = bytes.subspan(at, length);
    if (!file.readInto(part.source->Offset, table)) return std::nullopt;
    if (part.source->Tag == "post") put32(table, kPostVersion3);
    if (part.source->Tag == "head" && length >= kCheckSumAdjustmentAt + 4) {
      head = table;
      put32(table.subspan(kCheckSumAdjustmentAt), 0);
    }
    const std::uint32_t tableSum = checksum(bytes.subspan(at, padded(length)));
    const std::span<std::uint8_t> entry = bytes.subspan(kHeaderBytes + kEntryBytes * i, kEntryBytes);
    for (std::size_t c = 0; c < 4; ++c) entry[c] = static_cast<std::uint8_t>(part.source->Tag[c]);
    put32(entry.subspan(kEntryChecksumAt), tableSum);
    put32(entry.subspan(kEntryOffsetAt), static_cast<std::uint32_t>(at));
    put32(entry.subspan(kEntryLengthAt), static_cast<std::uint32_t>(length));
    sum += tableSum;
    at += padded(length);
  }
  // The tables are 4-byte aligned, so the whole file's sum is the header's
  // plus the tables' checksums.
  if (!head.empty()) put32(head.subspan(kCheckSumAdjustmentAt), kWholeFileSum - (sum + checksum(bytes.first(tablesAt))));
  if (!file.unchanged()) return std::nullopt;
  return record;
}

}  // namespace quillery::fonts
