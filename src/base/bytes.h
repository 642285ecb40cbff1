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

// The big-endian number of 2, 3 or 4 bytes at `offset`, or kPastEnd when
// `offset` is negative or the number would run past the end of `bytes`.
// Callers that only need the number use `.value_or(0)`.
Expected<std::uint32_t> u16(Bytes bytes, std::int64_t offset);
Expected<std::uint32_t> u24(Bytes bytes, std::int64_t offset);
Expected<std::uint32_t> u32(Bytes bytes, std::int64_t offset);

// True when `count` bytes at `offset` lie wholly inside a buffer of `size`
// bytes; never overflows.
inline bool fits(std::int64_t size, std::int64_t offset, std::int64_t count) {
  return offset >= 0 && count >= 0 && offset <= size && count <= size - offset;
}

// One character per byte, the character's code being the byte's value
// (U+0000 to U+00FF), as UTF-8.
std::string latin1(Bytes bytes);

}  // namespace quillery
