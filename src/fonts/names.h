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

// Reads at most 4 MiB of `table` (or nothing when it is null) with one read;
// records whose string is not wholly inside the bytes read are left out.
Expected<NameTable> nameRecords(const FontFile& file, const Table* table);

Decoded utf16be(Bytes bytes);
Decoded textOf(std::uint16_t platform, std::uint16_t encoding, std::uint16_t lang, std::uint16_t id, Bytes bytes);

// White space normalised; nothing when not decodable or empty after cleaning.
// Takes the text by value so that a text already clean is handed back as is.
std::optional<std::string> clean(Decoded decoded);
bool jsSpace(char32_t c);

// The name the catalogue uses for name ID `id`: English first.
std::optional<std::string> nameOf(const std::vector<NameRecord>& records, std::uint16_t id);

}  // namespace quillery::fonts
