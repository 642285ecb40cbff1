#include "fonts/head.h"

#include "base/bytes.h"

namespace quillery::fonts {

namespace {

constexpr std::int64_t kMacStyle = 44;

}  // namespace

Expected<HeadFields> readHead(const FontFile& file, const Table* table, std::vector<std::uint8_t>& buffer) {
  HeadFields out;
  if (table == nullptr || table->Length < kMacStyle + 2) return out;
  if (auto read = file.readInto(table->Offset + kMacStyle, 2, buffer); !read) {
    return fail("head table: " + read.error().text);
  }
  out.macStyle = u16(Bytes(buffer), 0).value_or(0);
  return out;
}

}  // namespace quillery::fonts
