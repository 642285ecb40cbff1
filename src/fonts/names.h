// The name table: its records, their text, and the one name the catalogue
// shows for a name ID.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "fonts/container.h"
#include "fonts/encodings.h"
#include "fonts/records.h"

namespace quillery::fonts {

// One record of a name table; `bytes` views the table bytes of its NameTable.
struct NameRecord {
  std::uint16_t platform;
  std::uint16_t encoding;
  std::uint16_t lang;
  std::uint16_t id;
  Bytes bytes;
};

// The bytes read of one name table and the records that view them. Moving
// keeps the views valid; copying is not allowed.
struct NameTable {
  std::vector<std::uint8_t> data;
  std::vector<NameRecord> records;

  NameTable() = default;
  NameTable(NameTable&&) = default;
  NameTable& operator=(NameTable&&) = default;
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;
};

// The work of reading one file's names, counted in bytes: the name-table
// bytes read and the record bytes decoded. A real font reads each of its name
// tables once and decodes each record at most once, so its names cost about
// the size of its name tables: of Debian's font packages the most is 0.82
// bytes per byte of file (the STIX size variants, whose name table is most of
// the file), a tenth of the allowance below. A hostile table can point
// thousands of records at one long string that does not decode, and a
// collection can point all its faces at one such table; the budget keeps that
// work linear in the file: kNameWorkPerByte bytes for every byte of the file,
// plus kNameWorkFloor.
//
// Past the budget: the first charge that does not fit spends the budget, and
// from then on nothing more of the file's names is read or decoded. A record
// that is not decoded counts as not decodable and a table that is not read as
// having no records, so the names chosen before stand, the rest stay empty,
// and a face left with no name at all is left out as any nameless face is.
class NameBudget {
 public:
  static constexpr std::int64_t kNameWorkPerByte = 8;
  static constexpr std::int64_t kNameWorkFloor = 64 * 1024;

  explicit NameBudget(std::int64_t fileSize);

  // True, with the bytes counted, when `bytes` more fit the budget.
  bool charge(std::int64_t bytes);
  std::int64_t used() const { return used_; }
  std::int64_t limit() const { return limit_; }

 private:
  std::int64_t limit_;
  std::int64_t used_ = 0;
  bool spent_ = false;
};

// Reads at most 4 MiB of `table` (or nothing when it is null) with one read,
// charged to `budget`; records whose string is not wholly inside the bytes
// read are left out.
Expected<NameTable> nameRecords(const FontFile& file, const Table* table, NameBudget& budget);

Decoded utf16be(Bytes bytes);
Decoded textOf(std::uint16_t platform, std::uint16_t encoding, std::uint16_t lang, std::uint16_t id, Bytes bytes);

// White space normalised; nothing when not decodable or empty after cleaning.
// Takes the text by value so that a text already clean is handed back as is.
std::optional<std::string> clean(Decoded decoded);
bool jsSpace(char32_t c);

// The name the catalogue uses for name ID `id`: English first. Each record
// decoded is charged to `budget`.
std::optional<std::string> nameOf(const std::vector<NameRecord>& records, std::uint16_t id, NameBudget& budget);

}  // namespace quillery::fonts
