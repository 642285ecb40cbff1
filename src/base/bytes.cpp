#include "base/bytes.h"

namespace quillery {

const Error kPastEnd{"past the end of the file"};

namespace {

Expected<std::uint32_t> bigEndian(Bytes bytes, std::int64_t offset, int width) {
  if (!fits(static_cast<std::int64_t>(bytes.size()), offset, width)) return fail(kPastEnd);
  std::uint32_t value = 0;
  for (int i = 0; i < width; ++i) value = value << 8 | bytes[static_cast<std::size_t>(offset + i)];
  return value;
}

}  // namespace

Expected<std::uint32_t> u16(Bytes bytes, std::int64_t offset) { return bigEndian(bytes, offset, 2); }
Expected<std::uint32_t> u24(Bytes bytes, std::int64_t offset) { return bigEndian(bytes, offset, 3); }
Expected<std::uint32_t> u32(Bytes bytes, std::int64_t offset) { return bigEndian(bytes, offset, 4); }

std::string latin1(Bytes bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::uint8_t byte : bytes) {
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else {
      text.push_back(static_cast<char>(0xC0 | byte >> 6));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

}  // namespace quillery
