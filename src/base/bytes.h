// Big-endian numbers and Latin-1 text out of byte buffers read from files.
// Every accessor checks the buffer's end before it reads, so a number taken
// from hostile input can never reach outside the bytes actually read.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace quillery {

using Bytes = std::span<const std::uint8_t>;

// The one error value for every read that would run past the bytes at hand.
extern const Error kPastEnd;  // "past the end of the file"

// True when `count` bytes at `offset` lie wholly inside a buffer of `size`
// bytes; never overflows.
inline bool fits(std::int64_t size, std::int64_t offset, std::int64_t count) {
  return offset >= 0 && count >= 0 && offset <= size && count <= size - offset;
}

namespace detail {
// The error side of the accessors below, kept out of line: it copies kPastEnd.
tl::unexpected<Error> pastEnd();

// Defined here, not in bytes.cpp: the readers of font tables call these for
// every field of every record, and a call per field costs more than the work.
inline Expected<std::uint32_t> bigEndian(Bytes bytes, std::int64_t offset, int width) {
  if (!fits(static_cast<std::int64_t>(bytes.size()), offset, width)) return pastEnd();
  std::uint32_t value = 0;
  for (int i = 0; i < width; ++i) value = value << 8 | bytes[static_cast<std::size_t>(offset + i)];
  return value;
}
}  // namespace detail

// The big-endian number of 2, 3 or 4 bytes at `offset`, or kPastEnd when
// `offset` is negative or the number would run past the end of `bytes`.
// Callers that only need the number use `.value_or(0)`.
inline Expected<std::uint32_t> u16(Bytes bytes, std::int64_t offset) { return detail::bigEndian(bytes, offset, 2); }
inline Expected<std::uint32_t> u24(Bytes bytes, std::int64_t offset) { return detail::bigEndian(bytes, offset, 3); }
inline Expected<std::uint32_t> u32(Bytes bytes, std::int64_t offset) { return detail::bigEndian(bytes, offset, 4); }

// One character per byte, the character's code being the byte's value
// (U+0000 to U+00FF), as UTF-8.
std::string latin1(Bytes bytes);

}  // namespace quillery
