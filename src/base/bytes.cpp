#include "base/bytes.h"

#include <algorithm>

namespace quillery {

const Error kPastEnd{"past the end of the file"};

namespace detail {
tl::unexpected<Error> pastEnd() { return fail(kPastEnd); }
}  // namespace detail

std::string latin1(Bytes bytes) {
  // Tags, vendor codes and signatures are ASCII, which is its own UTF-8.
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte < 0x80; })) {
    return std::string(bytes.begin(), bytes.end());
  }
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
