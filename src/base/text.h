// Text helpers for UTF-8 or plain bytes. The ASCII ones test and change ASCII
// bytes only, so they never split or alter a multi-byte character.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillery {

inline bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A..Z to a..z; every other byte as it is.
inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The ASCII members of Unicode White_Space: tab, line feed, vertical tab,
// form feed, carriage return and space.
inline bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `text` without the ASCII white space at either end.
inline std::string_view trimAsciiSpace(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && asciiSpace(text[start])) ++start;
  while (end > start && asciiSpace(text[end - 1])) --end;
  return text.substr(start, end - start);
}

// Unicode lower case (full case mapping, root locale, so the result never
// depends on the user's language); invalid UTF-8 becomes U+FFFD. Takes the
// text by value so that ASCII text is lowered in place. Any length: the text
// goes to ICU in icuPieces.
std::string unicodeLower(std::string text);

// ICU counts text in 32 bits, so longer text would be cut; text goes to it in
// pieces of at most kIcuPiece bytes instead (16 MiB: no name comes near, and
// each piece's UTF-16 copy stays small). A piece ends before an ASCII space
// where it holds one, since neither case mapping (the final sigma looks at
// the letters around it) nor NFKC looks across a space; else at a character
// boundary. One piece when the text fits in one.
inline constexpr std::size_t kIcuPiece = std::size_t{1} << 24;
std::vector<std::string_view> icuPieces(std::string_view text);

// The longest start of `text` of at most `max` bytes that ends at a character
// boundary (valid UTF-8 is never cut inside a character).
std::string_view utf8Prefix(std::string_view text, std::size_t max);

}  // namespace quillery
