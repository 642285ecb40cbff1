#include "support/font_writer.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace quillery::testing {

void addU8(ByteVector& out, std::uint8_t value) { out.push_back(value); }

void addU16(ByteVector& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void addU32(ByteVector& out, std::uint32_t value) {
  addU16(out, static_cast<std::uint16_t>(value >> 16));
  addU16(out, static_cast<std::uint16_t>(value));
}

void addTag(ByteVector& out, std::string_view tag) {
  for (std::size_t i = 0; i < 4; ++i) out.push_back(i < tag.size() ? static_cast<std::uint8_t>(tag[i]) : ' ');
}

void addBytes(ByteVector& out, const ByteVector& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void putU16(ByteVector& bytes, std::size_t offset, std::uint16_t value) {
  bytes.at(offset) = static_cast<std::uint8_t>(value >> 8);
  bytes.at(offset + 1) = static_cast<std::uint8_t>(value);
}

void putU32(ByteVector& bytes, std::size_t offset, std::uint32_t value) {
  putU16(bytes, offset, static_cast<std::uint16_t>(value >> 16));
  putU16(bytes, offset + 2, static_cast<std::uint16_t>(value));
}

namespace {

void align4(ByteVector& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

}  // namespace

ByteVector sfnt(const std::vector<TableBytes>& tables, std::uint32_t version, std::int64_t base) {
  std::vector<Entry> entries;
  std::size_t at = 12 + 16 * tables.size();
  for (const TableBytes& table : tables) {
    entries.push_back({table.tag, static_cast<std::uint32_t>(base + static_cast<std::int64_t>(at)),
                       static_cast<std::uint32_t>(table.bytes.size())});
    at += (table.bytes.size() + 3) / 4 * 4;
  }
  ByteVector out = directory(version, static_cast<std::uint16_t>(tables.size()), entries);
  for (const TableBytes& table : tables) {
    addBytes(out, table.bytes);
    align4(out);
  }
  return out;
}

ByteVector directory(std::uint32_t version, std::uint16_t count, const std::vector<Entry>& entries) {
  ByteVector out;
  addU32(out, version);
  addU16(out, count);
  addU16(out, 0);  // search range, entry selector, range shift: never read
  addU16(out, 0);
  addU16(out, 0);
  for (const Entry& entry : entries) {
    addTag(out, entry.tag);
    addU32(out, 0);  // checksum
    addU32(out, entry.offset);
    addU32(out, entry.length);
  }
  return out;
}

ByteVector collection(const std::vector<std::vector<TableBytes>>& faces) {
  ByteVector out;
  addTag(out, "ttcf");
  addU32(out, 0x00010000);
  addU32(out, static_cast<std::uint32_t>(faces.size()));
  for (std::size_t i = 0; i < faces.size(); ++i) addU32(out, 0);
  for (std::size_t i = 0; i < faces.size(); ++i) {
    align4(out);
    putU32(out, 12 + 4 * i, static_cast<std::uint32_t>(out.size()));
    addBytes(out, sfnt(faces[i], 0x00010000, static_cast<std::int64_t>(out.size())));
  }
  return out;
}

ByteVector suitcase(const std::vector<std::vector<TableBytes>>& faces, const std::vector<ResourceType>& before) {
  std::vector<ResourceType> types = before;
  if (!faces.empty()) {
    ResourceType fonts{"sfnt", {}};
    for (const auto& face : faces) fonts.resources.push_back(sfnt(face));
    types.push_back(std::move(fonts));
  }

  ByteVector data;
  std::vector<std::vector<std::uint32_t>> offsets;  // per type, each resource's place in the data
  for (const ResourceType& type : types) {
    offsets.emplace_back();
    for (const ByteVector& resource : type.resources) {
      offsets.back().push_back(static_cast<std::uint32_t>(data.size()));
      addU32(data, static_cast<std::uint32_t>(resource.size()));
      addBytes(data, resource);
      align4(data);
    }
  }

  ByteVector typeList;
  addU16(typeList, static_cast<std::uint16_t>(types.size() - 1));
  std::size_t references = 2 + 8 * types.size();
  for (const ResourceType& type : types) {
    addTag(typeList, type.type);
    addU16(typeList, static_cast<std::uint16_t>(type.resources.size() - 1));
    addU16(typeList, static_cast<std::uint16_t>(references));
    references += 12 * type.resources.size();
  }
  std::uint16_t id = 128;
  for (const auto& typeOffsets : offsets) {
    for (std::uint32_t offset : typeOffsets) {
      addU16(typeList, id++);
      addU16(typeList, 0xFFFF);  // no name
      addU8(typeList, 0);        // attributes
      addU8(typeList, static_cast<std::uint8_t>(offset >> 16));
      addU16(typeList, static_cast<std::uint16_t>(offset));
      addU32(typeList, 0);  // reserved handle
    }
  }

  const auto mapOffset = static_cast<std::uint32_t>(kSuitcaseData + data.size());
  const auto mapLength = static_cast<std::uint32_t>(28 + typeList.size());
  ByteVector header;
  addU32(header, kSuitcaseData);
  addU32(header, mapOffset);
  addU32(header, static_cast<std::uint32_t>(data.size()));
  addU32(header, mapLength);

  ByteVector out = header;
  out.resize(kSuitcaseData, 0);
  addBytes(out, data);
  addBytes(out, header);
  addU32(out, 0);  // next map handle
  addU16(out, 0);  // file reference
  addU16(out, 0);  // attributes
  addU16(out, 28);
  addU16(out, static_cast<std::uint16_t>(mapLength));  // empty name list at the map's end
  addBytes(out, typeList);
  return out;
}

ByteVector nameTable(const std::vector<NameEntry>& entries) {
  // With no shared copies every string has storage of its own, in order.
  return sharedNameTable(entries, NameEntry{}, 0, {});
}

ByteVector sharedNameTable(const std::vector<NameEntry>& before, const NameEntry& shared, std::size_t count,
                           const std::vector<NameEntry>& after) {
  std::vector<const NameEntry*> entries;
  for (const NameEntry& entry : before) entries.push_back(&entry);
  for (std::size_t i = 0; i < count; ++i) entries.push_back(&shared);
  for (const NameEntry& entry : after) entries.push_back(&entry);
  ByteVector out;
  ByteVector strings = shared.bytes;  // at storage offset 0
  addU16(out, 0);
  addU16(out, static_cast<std::uint16_t>(entries.size()));
  addU16(out, static_cast<std::uint16_t>(6 + 12 * entries.size()));
  for (const NameEntry* entry : entries) {
    addU16(out, entry->platform);
    addU16(out, entry->encoding);
    addU16(out, entry->lang);
    addU16(out, entry->id);
    addU16(out, static_cast<std::uint16_t>(entry->bytes.size()));
    if (entry == &shared) {
      addU16(out, 0);
    } else {
      addU16(out, static_cast<std::uint16_t>(strings.size()));
      addBytes(strings, entry->bytes);
    }
  }
  addBytes(out, strings);
  return out;
}

ByteVector utf16(std::string_view utf8) {
  ByteVector out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto byte = static_cast<std::uint8_t>(utf8[i]);
    int extra = byte < 0x80 ? 0 : byte < 0xE0 ? 1 : byte < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? byte : byte & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < utf8.size(); ++k) c = c << 6 | (utf8[i + k] & 0x3F);
    i += 1 + extra;
    if (c >= 0x10000) {
      c -= 0x10000;
      addU16(out, static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      addU16(out, static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      addU16(out, static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

ByteVector bytesOf(std::string_view text) { return ByteVector(text.begin(), text.end()); }

ByteVector os2(std::uint16_t weight, std::int32_t fsType, std::string_view vendor, std::uint16_t fsSelection,
               std::size_t length) {
  ByteVector out(96, 0);
  putU16(out, 0, length >= 96 ? 4 : 0);  // version 4 has the longest fixed part
  putU16(out, 4, weight);
  putU16(out, 6, 5);  // usWidthClass: medium
  putU16(out, 8, static_cast<std::uint16_t>(fsType));
  for (std::size_t i = 0; i < 4; ++i) out[58 + i] = i < vendor.size() ? static_cast<std::uint8_t>(vendor[i]) : ' ';
  putU16(out, 62, fsSelection);
  out.resize(length, 0);
  return out;
}

ByteVector head(std::uint16_t macStyle, std::size_t length) {
  ByteVector out(54, 0);
  putU32(out, 0, 0x00010000);
  putU32(out, 12, 0x5F0F3CF5);
  putU16(out, 18, 1000);
  putU16(out, 44, macStyle);
  out.resize(length, 0);
  return out;
}

ByteVector featureTable(std::uint16_t listOffset, std::uint16_t count, const std::vector<std::string>& tags) {
  ByteVector out;
  addU32(out, 0x00010000);
  addU16(out, 0);  // script list
  addU16(out, listOffset);
  addU16(out, 0);  // lookup list
  if (listOffset == 0) return out;
  addU16(out, count);
  for (const std::string& tag : tags) {
    addTag(out, tag);
    addU16(out, 0);
  }
  return out;
}

std::vector<TableBytes> recordFace(std::string_view family) {
  ByteVector cmap;
  addU16(cmap, 0);  // version 0, no encoding records
  addU16(cmap, 0);
  ByteVector hhea(36, 0);
  putU32(hhea, 0, 0x00010000);
  putU16(hhea, 34, 1);  // numberOfHMetrics
  ByteVector maxp;
  addU32(maxp, 0x00005000);  // version 0.5: numGlyphs only
  addU16(maxp, 1);
  ByteVector post(34, 0);
  putU32(post, 0, 0x00020000);  // version 2.0 with no glyphs: a glyph count of 0 at 32
  const std::string postscript = std::string(family) + "-Regular";
  ByteVector name = nameTable({{3, 1, 0x409, 1, utf16(family)},
                               {3, 1, 0x409, 2, utf16("Regular")},
                               {3, 1, 0x409, 4, utf16(family)},
                               {3, 1, 0x409, 6, utf16(postscript)}});
  return {{"OS/2", os2(400, 0, "TEST", 0x40)}, {"cmap", cmap},          {"head", head(0)}, {"hhea", hhea},
          {"maxp", maxp},                     {"name", std::move(name)}, {"post", post}};
}

std::vector<TableBytes> listedFace(std::string_view family) {
  std::vector<TableBytes> tables = recordFace(family);
  ByteVector hmtx;
  addU16(hmtx, 500);  // the one glyph's advance width and left side bearing
  addU16(hmtx, 0);
  ByteVector loca;  // short offsets (head's indexToLocFormat 0): the glyph is empty
  addU16(loca, 0);
  addU16(loca, 0);
  tables.push_back({"hmtx", std::move(hmtx)});
  tables.push_back({"loca", std::move(loca)});
  tables.push_back({"glyf", {}});
  std::sort(tables.begin(), tables.end(), [](const TableBytes& a, const TableBytes& b) { return a.tag < b.tag; });
  return tables;
}

TempDir::TempDir() {
  std::string pattern = "/tmp/quillery-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(std::string_view name, const ByteVector& bytes) const {
  std::filesystem::path file = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file.string();
}

}  // namespace quillery::testing
