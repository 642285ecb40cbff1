// UTF-8 walking and writing. Invalid sequences are read as U+FFFD, one
// maximal invalid subpart at a time (as the WHATWG and Unicode recommend), so
// a walk always advances and never reads past the end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillery {

inline constexpr char32_t kReplacement = 0xFFFD;

// The character starting at `at`, advancing `at` past it. `valid` (when given)
// tells whether the bytes were a well-formed sequence. Requires at < text.size().
char32_t nextChar(std::string_view text, std::size_t& at, bool* valid = nullptr);

namespace detail {
void appendMultiByte(std::string& out, char32_t c);
}  // namespace detail

// Appends the UTF-8 form of `c` (a scalar value; surrogates become U+FFFD).
// The one-byte case is here so that decoders writing mostly ASCII inline it.
inline void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    detail::appendMultiByte(out, c);
  }
}

}  // namespace quillery
