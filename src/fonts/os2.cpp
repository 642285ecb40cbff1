#include "fonts/os2.h"

#include <algorithm>

#include "base/bytes.h"

namespace quillery::fonts {

namespace {

// Field offsets; every version of the table has them at these places.
constexpr std::int64_t kUsWeightClass = 4;
constexpr std::int64_t kFsType = 8;
constexpr std::int64_t kAchVendID = 58;
constexpr std::int64_t kFsSelection = 62;
// The fields read all lie in the first 64 bytes (version 0 tables are 78).
constexpr std::int64_t kBytesRead = 64;

// The vendor code of achVendID: zero bytes count as spaces (padding), and
// only a printable code is kept: a first character from "!" to "~", then three
// from " " to "~" (the vendor pattern ^[\x21-\x7e][\x20-\x7e]{3}$), checked on the
// bytes: a byte above 0x7F, two characters in UTF-8, never matches it.
std::string vendorCode(Bytes os2) {
  if (!fits(static_cast<std::int64_t>(os2.size()), kAchVendID, 4)) return {};
  const Bytes bytes = os2.subspan(static_cast<std::size_t>(kAchVendID), 4);
  std::string code(4, ' ');
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint8_t byte = bytes[i] == 0 ? ' ' : bytes[i];
    if (byte < (i == 0 ? 0x21 : 0x20) || byte > 0x7E) return {};
    code[i] = static_cast<char>(byte);
  }
  code.erase(code.find_last_not_of(' ') + 1);
  return code;
}

}  // namespace

Expected<Os2Fields> readOs2(const FontFile& file, const Table* table, std::vector<std::uint8_t>& buffer) {
  Os2Fields out;
  if (table == nullptr) return out;
  if (auto read = file.readInto(table->Offset, std::min(table->Length, kBytesRead), buffer); !read) {
    return fail("OS/2 table: " + read.error().text);
  }
  const Bytes bytes(buffer);
  out.weight = u16(bytes, kUsWeightClass).value_or(400);
  if (out.weight == 0 || out.weight > 1000) out.weight = 400;
  if (auto value = u16(bytes, kFsType)) out.fsType = *value;
  out.fsSelection = u16(bytes, kFsSelection).value_or(0);
  out.vendor = vendorCode(bytes);
  return out;
}

}  // namespace quillery::fonts
