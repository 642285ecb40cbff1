// Reading one font file into faces: the container's faces, each described
// from its table directory, its name, OS/2 (os2.cpp) and head (head.cpp)
// tables and whether it has an fvar table. Only the bytes named here are
// read, each piece with one positional read; the file's head and each face's
// OS/2 and head bytes go into one buffer reused across the faces of the file.
#include "fonts/face.h"

#include <algorithm>
#include <map>
#include <utility>

#include <re2/re2.h>

#include "base/bytes.h"
#include "fonts/head.h"
#include "fonts/os2.h"

namespace quillery::fonts {

namespace {

// Faces read of one collection or suitcase: bounds the work a hostile face
// count can ask for.
constexpr std::int64_t kMaxFaces = 256;

// An italic style name.
const RE2& italicPattern() {
  static const RE2 compiled{"(?i)italic|oblique"};
  return compiled;
}

FontRead skipped(std::string reason) {
  FontRead read;
  read.reason = std::move(reason);
  read.recognised = true;
  return read;
}

// The name of ID `first`, else of ID `second`, else empty.
std::string nameOr(const std::vector<NameRecord>& records, std::uint16_t first, std::uint16_t second,
                   NameBudget& budget) {
  if (auto name = nameOf(records, first, budget)) return std::move(*name);
  return nameOf(records, second, budget).value_or("");
}

// What a face takes from its name table (the maker's Code comes from OS/2).
struct TableNames {
  std::string family;
  std::string style;
  std::string fullName;
  std::string postscriptName;
  Maker maker;
};

// The names of one file's name tables, each table read and decoded once
// however many faces point at it (a collection may point all its faces at
// one), all within the file's name budget.
class FileNames {
 public:
  explicit FileNames(std::int64_t fileSize) : budget_(fileSize) {}

  // The names of `table` (none when it is null); the pointer stays valid as
  // long as this object.
  Expected<const TableNames*> of(const FontFile& file, const Table* table) {
    if (table == nullptr) return &none_;
    const std::pair key{table->Offset, table->Length};
    if (auto known = byTable_.find(key); known != byTable_.end()) return &known->second;
    auto names = nameRecords(file, table, budget_);
    if (!names) return fail(std::move(names.error()));
    const std::vector<NameRecord>& records = names->records;
    TableNames out;
    out.family = nameOr(records, 16, 1, budget_);
    out.style = nameOr(records, 17, 2, budget_);
    out.fullName = nameOf(records, 4, budget_).value_or("");
    out.postscriptName = nameOf(records, 6, budget_).value_or("");
    out.maker = makerInfo(records, "", budget_);
    return &byTable_.emplace(key, std::move(out)).first->second;
  }

  const NameBudget& budget() const { return budget_; }

 private:
  NameBudget budget_;
  std::map<std::pair<std::int64_t, std::int64_t>, TableNames> byTable_;  // by the table's (Offset, Length)
  TableNames none_;
};

// The tables a face is described from. A usable table is the first entry of
// its tag that lies wholly before `end`; entries that reach past it are
// passed over, so a later duplicate entry of the tag can serve instead. An
// fvar entry counts wherever it points.
struct Usable {
  const Table* name = nullptr;
  const Table* os2 = nullptr;
  const Table* head = nullptr;
  bool fvar = false;
};

Usable usableTables(const std::vector<Table>& tables, std::int64_t end) {
  Usable usable;
  for (const Table& table : tables) {
    // A tag with a byte above 0x7F is longer than four bytes and none of these.
    if (table.Tag.size() != 4) continue;
    const std::uint32_t code = tagCode(table.Tag);
    if (code == tagCode("fvar")) {
      usable.fvar = true;
      continue;
    }
    const Table** slot = code == tagCode("name")   ? &usable.name
                         : code == tagCode("OS/2") ? &usable.os2
                         : code == tagCode("head") ? &usable.head
                                                   : nullptr;
    if (slot != nullptr && *slot == nullptr && fits(end, table.Offset, table.Length)) *slot = &table;
  }
  return usable;
}

// faceOf into `face`, with the caller's read buffer and names, so the faces
// of one file share them and are built where they are kept.
Expected<void> describe(const FontFile& file, const std::string& path, std::int64_t dir, std::int64_t base,
                        std::int64_t end, std::int64_t index, std::string_view kind,
                        std::vector<std::uint8_t>& buffer, FileNames& fileNames, Face& face) {
  Directory directory = directoryAt(file, dir, base, end);
  if (!directory.ok()) return fail(std::move(*directory.error));
  const Usable usable = usableTables(directory.tables, end);

  auto names = fileNames.of(file, usable.name);
  if (!names) return fail(std::move(names.error()));

  auto os2 = readOs2(file, usable.os2, buffer);
  if (!os2) return fail(std::move(os2.error()));
  auto head = readHead(file, usable.head, buffer);
  if (!head) return fail(std::move(head.error()));

  const TableNames& taken = **names;
  face.Path = path;
  face.File = file.id();
  face.Index = index;
  face.Kind = kind;
  face.Dir = dir;
  face.Base = base;
  face.End = end;
  face.Version = directory.version;
  face.Damaged = directory.damaged;
  face.Family = taken.family;
  face.Style = taken.style;
  face.FullName = taken.fullName;
  face.PostscriptName = taken.postscriptName;
  face.Weight = os2->weight;
  face.Italic = (os2->fsSelection & 1) != 0 || (head->macStyle & 2) != 0 ||
                RE2::PartialMatch(face.Style, italicPattern());
  face.Variable = usable.fvar;
  face.FsType = os2->fsType;
  face.Maker = taken.maker;
  face.Maker.Code = std::move(os2->vendor);
  face.Tables = std::move(directory.tables);
  return {};
}

bool named(const Face& face) {
  return !face.Family.empty() || !face.FullName.empty() || !face.PostscriptName.empty();
}

}  // namespace

Expected<Face> faceOf(const FontFile& file, const std::string& path, std::int64_t dir, std::int64_t base,
                      std::int64_t end, std::int64_t index, std::string_view kind) {
  std::vector<std::uint8_t> buffer;
  FileNames names(file.size());
  Face face;
  if (auto done = describe(file, path, dir, base, end, index, kind, buffer, names, face); !done) {
    return fail(std::move(done.error()));
  }
  return face;
}

FontRead ReadFont(const std::string& path) {
  FontRead out;
  auto opened = openFont(path);
  if (!opened) {
    // A shortage now is no verdict on the file: the scan is told, and neither
    // skips the file nor drops it.
    out.unread = opened.error().shortOfResources();
    return out;
  }
  const FontFile& file = *opened;
  const std::int64_t size = file.size();
  if (size < 12) return out;

  std::vector<std::uint8_t> buffer;
  buffer.reserve(64);  // the largest piece read into it: the first 64 bytes of an OS/2 table
  if (!file.readInto(0, std::min<std::int64_t>(size, 16), buffer)) return skipped("unreadable");
  KindOf kind = kindOf(Bytes(buffer), path);
  if (!kind.recognised) return out;
  if (!kind.skip.empty()) return skipped(std::move(kind.skip));
  out.recognised = true;
  FileNames names(size);
  // Every way out from here on tells what the names cost.
  auto tallied = [&names](FontRead read) {
    read.nameWork = names.budget().used();
    read.nameBudget = names.budget().limit();
    return read;
  };

  // A face that fails or has no name is left out; the others keep their Index.
  auto add = [&](std::int64_t dir, std::int64_t base, std::int64_t end, std::int64_t index) {
    Face& face = out.faces.emplace_back();
    if (!describe(file, path, dir, base, end, index, kind.kind, buffer, names, face) || !named(face)) {
      out.faces.pop_back();
    }
  };
  if (kind.kind == "ttc") {
    if (!file.readInto(8, 4, buffer)) return tallied(skipped("unreadable"));
    const std::int64_t count = std::min<std::int64_t>(u32(Bytes(buffer), 0).value_or(0), kMaxFaces);
    std::vector<std::uint8_t> dirs;
    if (!file.readInto(12, 4 * count, dirs)) return tallied(skipped("unreadable"));
    out.faces.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t dir = u32(Bytes(dirs), 4 * i).value_or(0);
      add(dir, 0, size, i);
    }
  } else if (kind.kind == "dfont") {
    auto resources = dfontFaces(file);
    if (!resources) return tallied(skipped("unreadable"));
    const std::size_t count = std::min<std::size_t>(resources->size(), kMaxFaces);
    out.faces.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const Resource& resource = (*resources)[i];
      const std::int64_t end = std::min(size, resource.base + resource.length);
      add(resource.base, resource.base, end, static_cast<std::int64_t>(i));
    }
  } else {
    add(0, 0, size, -1);
  }
  if (out.faces.empty()) return tallied(skipped("unreadable"));
  return tallied(std::move(out));
}

}  // namespace quillery::fonts
