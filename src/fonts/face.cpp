// Reading one font file into faces: the container's faces, each described
// from its table directory, its name, OS/2 and head tables and whether it has
// an fvar table. Only the bytes named here are read, each with one positional
// read into a buffer that is reused across the faces of the file.
#include "fonts/face.h"

#include <algorithm>

#include "base/bytes.h"
#include "fonts/tables.h"

namespace quillery::fonts {

namespace {

// Collections and suitcases bound the work per file; real ones hold a few
// dozen faces at most.
constexpr std::int64_t kMaxFaces = 256;
// The OS/2 fields read all lie in the first 64 bytes (version 0 tables are 78).
constexpr std::int64_t kOs2Bytes = 64;
constexpr std::int64_t kMacStyleAt = 44;
constexpr std::int64_t kHeadBytes = kMacStyleAt + 2;

FontRead skipped(std::string reason) {
  FontRead read;
  read.reason = std::move(reason);
  read.recognised = true;
  return read;
}

// The name of ID `first`, else of ID `second`, else empty.
std::string nameOr(const std::vector<NameRecord>& records, std::uint16_t first, std::uint16_t second) {
  if (auto name = nameOf(records, first)) return std::move(*name);
  return nameOf(records, second).value_or("");
}

// The first entry tagged `tag` that lies wholly before `end`. Entries that
// reach past it are passed over, so a later duplicate can serve: some
// suitcases carry a stale copy of a table ahead of the real one.
const Table* usable(const std::vector<Table>& tables, std::string_view tag, std::int64_t end) {
  for (const Table& table : tables) {
    if (table.Tag == tag && fits(end, table.Offset, table.Length)) return &table;
  }
  return nullptr;
}

// The vendor code of achVendID: zero bytes read as spaces (some tools pad
// with them), and only a printable code is kept.
std::string vendorCode(Bytes os2) {
  if (os2.size() < 62) return {};
  std::string code = latin1(os2.subspan(58, 4));
  std::replace(code.begin(), code.end(), '\0', ' ');
  if (!matches(code, patterns().vendor)) return {};
  code.erase(code.find_last_not_of(' ') + 1);
  return code;
}

// faceOf with the caller's read buffer, so the faces of one file share it.
Expected<Face> describe(const FontFile& file, const std::string& path, std::int64_t dir, std::int64_t base,
                        std::int64_t end, std::int64_t index, std::string_view kind,
                        std::vector<std::uint8_t>& buffer) {
  Directory directory = directoryAt(file, dir, base, end);
  if (!directory.ok()) return fail(directory.error);
  const std::vector<Table>& tables = directory.tables;

  auto names = nameRecords(file, usable(tables, "name", end));
  if (!names) return fail(names.error());

  std::int64_t weight = 400;
  std::int64_t fsType = -1;
  std::uint32_t fsSelection = 0;
  std::string code;
  if (const Table* os2 = usable(tables, "OS/2", end)) {
    if (auto read = file.readInto(os2->Offset, std::min(os2->Length, kOs2Bytes), buffer); !read) {
      return fail(read.error());
    }
    Bytes bytes(buffer);
    weight = u16(bytes, 4).value_or(400);
    if (auto value = u16(bytes, 8)) fsType = *value;
    fsSelection = u16(bytes, 62).value_or(0);
    code = vendorCode(bytes);
  }
  if (weight == 0 || weight > 1000) weight = 400;

  std::uint32_t macStyle = 0;
  if (const Table* head = usable(tables, "head", end); head && head->Length >= kHeadBytes) {
    if (auto read = file.readInto(head->Offset + kMacStyleAt, 2, buffer); !read) return fail(read.error());
    macStyle = u16(Bytes(buffer), 0).value_or(0);
  }

  const std::vector<NameRecord>& records = names->records;
  Face face;
  face.Path = path;
  face.Index = index;
  face.Kind = kind;
  face.Dir = dir;
  face.Base = base;
  face.End = end;
  face.Version = directory.version;
  face.Damaged = directory.damaged;
  face.Family = nameOr(records, 16, 1);
  face.Style = nameOr(records, 17, 2);
  face.FullName = nameOf(records, 4).value_or("");
  face.PostscriptName = nameOf(records, 6).value_or("");
  face.Weight = weight;
  face.Italic = (fsSelection & 1) != 0 || (macStyle & 2) != 0 || matches(face.Style, patterns().italic);
  face.Variable = std::any_of(tables.begin(), tables.end(), [](const Table& t) { return t.Tag == "fvar"; });
  face.FsType = fsType;
  face.Maker = makerInfo(records, std::move(code));
  face.Tables = std::move(directory.tables);
  return face;
}

bool named(const Face& face) {
  return !face.Family.empty() || !face.FullName.empty() || !face.PostscriptName.empty();
}

}  // namespace

Expected<Face> faceOf(const FontFile& file, const std::string& path, std::int64_t dir, std::int64_t base,
                      std::int64_t end, std::int64_t index, std::string_view kind) {
  std::vector<std::uint8_t> buffer;
  return describe(file, path, dir, base, end, index, kind, buffer);
}

FontRead ReadFont(const std::string& path) {
  FontRead out;
  auto opened = openFont(path);
  if (!opened) return out;
  const FontFile& file = *opened;
  const std::int64_t size = file.size();
  if (size < 12) return out;

  std::vector<std::uint8_t> buffer;
  buffer.reserve(kOs2Bytes);
  if (!file.readInto(0, std::min<std::int64_t>(size, 16), buffer)) return skipped("unreadable");
  KindOf kind = kindOf(Bytes(buffer), path);
  if (!kind.recognised) return out;
  if (!kind.skip.empty()) return skipped(std::move(kind.skip));
  out.recognised = true;

  auto add = [&](Expected<Face> face) {
    if (face && named(*face)) out.faces.push_back(std::move(*face));
  };
  if (kind.kind == "ttc") {
    if (!file.readInto(8, 4, buffer)) return skipped("unreadable");
    const std::int64_t count = std::min<std::int64_t>(u32(Bytes(buffer), 0).value_or(0), kMaxFaces);
    std::vector<std::uint8_t> dirs;
    if (!file.readInto(12, 4 * count, dirs)) return skipped("unreadable");
    out.faces.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t dir = u32(Bytes(dirs), 4 * i).value_or(0);
      add(describe(file, path, dir, 0, size, i, kind.kind, buffer));
    }
  } else if (kind.kind == "dfont") {
    auto resources = dfontFaces(file);
    if (!resources) return skipped("unreadable");
    const std::size_t count = std::min<std::size_t>(resources->size(), kMaxFaces);
    out.faces.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const Resource& resource = (*resources)[i];
      const std::int64_t end = std::min(size, resource.base + resource.length);
      add(describe(file, path, resource.base, resource.base, end, static_cast<std::int64_t>(i), kind.kind,
                   buffer));
    }
  } else {
    add(describe(file, path, 0, 0, size, -1, kind.kind, buffer));
  }
  if (out.faces.empty()) return skipped("unreadable");
  return out;
}

}  // namespace quillery::fonts
