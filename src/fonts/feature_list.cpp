// The feature tags of a face: the feature lists of its GSUB and GPOS tables.
// Both tables begin with the same header, and their feature lists have the
// same form: a count, then one six-byte record per feature (its tag and the
// offset of its feature table, which is never needed here).
#include <algorithm>
#include <array>
#include <span>

#include "base/bytes.h"
#include "fonts/container.h"
#include "fonts/reads.h"

namespace quillery::fonts {

namespace {

// GSUB and GPOS header: major and minor version (2 bytes each), then the
// offsets of the script, feature and lookup lists from the table's start.
constexpr std::int64_t kFeatureListOffsetAt = 6;
// Feature list: the count, then the records.
constexpr std::int64_t kFeatureCountBytes = 2;
constexpr std::int64_t kFeatureRecordBytes = 6;  // tag (4), feature table offset (2)
constexpr std::int64_t kFeatureTagBytes = 4;
// Records read of one feature list. Real fonts have a few hundred at most; the
// cap bounds the read of one list, which then fits in a buffer on the stack.
constexpr std::int64_t kMaxFeatures = 2000;
// The last record's feature offset is not read: a list cut off just after its
// last tag still gives its tags.
constexpr std::int64_t kUnreadTail = kFeatureRecordBytes - kFeatureTagBytes;
constexpr std::int64_t kMaxRecordBytes = kMaxFeatures * kFeatureRecordBytes - kUnreadTail;

// A valid feature tag: four letters, digits or spaces, the pattern
// ^[A-Za-z0-9 ]{4}$ tested on the bytes (in a tag's latin1 text a byte above
// 0x7F is a character outside the class too).
bool isFeatureTag(Bytes tag) {
  return std::all_of(tag.begin(), tag.end(), [](std::uint8_t c) {
    return c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

std::string tagText(std::uint32_t code) {
  return {static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
          static_cast<char>(code)};
}

// Adds `codes` (ascending, distinct) to `tags` (ascending, distinct, valid
// tags) in place: counts the new codes, grows `tags` once and merges from the
// back, so nothing but the result is allocated.
void mergeInto(std::vector<std::string>& tags, std::span<const std::uint32_t> codes) {
  std::size_t fresh = 0;
  for (std::size_t i = 0, j = 0; j < codes.size();) {
    const std::uint32_t have = i < tags.size() ? tagCode(tags[i]) : 0;
    if (i < tags.size() && have < codes[j]) {
      ++i;
    } else {
      if (i == tags.size() || have != codes[j]) ++fresh;
      ++j;
    }
  }
  if (fresh == 0) return;
  auto i = static_cast<std::ptrdiff_t>(tags.size()) - 1;
  auto j = static_cast<std::ptrdiff_t>(codes.size()) - 1;
  tags.resize(tags.size() + fresh);
  auto k = static_cast<std::ptrdiff_t>(tags.size()) - 1;
  // k - i is the number of codes up to j that `tags` lacks: once it is 0 the
  // rest are all in place (and moving a tag onto itself would empty it).
  while (j >= 0 && k > i) {
    const std::uint32_t code = codes[static_cast<std::size_t>(j)];
    const std::uint32_t have = i >= 0 ? tagCode(tags[static_cast<std::size_t>(i)]) : 0;
    if (i >= 0 && have > code) {
      tags[static_cast<std::size_t>(k--)] = std::move(tags[static_cast<std::size_t>(i--)]);
    } else {
      if (i < 0 || have != code) tags[static_cast<std::size_t>(k--)] = tagText(code);
      --j;
    }
  }
}

}  // namespace

std::optional<std::vector<std::string>> FeaturesOf(const Face& face) {
  if (face.Damaged || !isSfntVersion(face.Version)) return std::nullopt;
  const std::optional<FontFile> opened = openScanned(face);
  if (!opened) return std::nullopt;
  return FeaturesIn(face, *opened);
}

std::optional<std::vector<std::string>> FeaturesIn(const Face& face, const FontFile& file) {
  if (face.Damaged || !isSfntVersion(face.Version)) return std::nullopt;

  std::vector<std::string> tags;
  std::array<std::uint8_t, kFeatureCountBytes> word;
  std::array<std::uint8_t, kMaxRecordBytes> records;
  std::array<std::uint32_t, kMaxFeatures> codes;
  // Every entry counts, duplicates included; any failed read fails the whole
  // list, even after tags were found, since the face no longer is what the
  // scan saw.
  for (const Table& table : face.Tables) {
    if (table.Tag != "GSUB" && table.Tag != "GPOS") continue;
    if (!file.readInto(table.Offset + kFeatureListOffsetAt, word)) return std::nullopt;
    const std::int64_t listOffset = u16(word, 0).value_or(0);
    if (listOffset == 0) continue;  // no feature list
    const std::int64_t list = table.Offset + listOffset;
    if (!file.readInto(list, word)) return std::nullopt;
    const std::int64_t count = std::min<std::int64_t>(u16(word, 0).value_or(0), kMaxFeatures);
    if (count == 0) continue;
    const auto bytes = std::span(records).first(static_cast<std::size_t>(count * kFeatureRecordBytes - kUnreadTail));
    if (!file.readInto(list + kFeatureCountBytes, bytes)) return std::nullopt;

    std::size_t valid = 0;
    for (std::int64_t i = 0; i < count; ++i) {
      const Bytes tag = Bytes(bytes).subspan(static_cast<std::size_t>(i * kFeatureRecordBytes), kFeatureTagBytes);
      if (isFeatureTag(tag)) codes[valid++] = u32(tag, 0).value_or(0);
    }
    const auto found = std::span(codes).first(valid);
    std::sort(found.begin(), found.end());
    mergeInto(tags, found.first(static_cast<std::size_t>(std::unique(found.begin(), found.end()) - found.begin())));
  }
  if (!file.unchanged()) return std::nullopt;
  return tags;
}

}  // namespace quillery::fonts
