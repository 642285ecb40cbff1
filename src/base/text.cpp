#include "base/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quillery {

namespace {

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view utf8Prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  // A character is at most four bytes: three steps back reach its lead byte.
  for (int step = 0; step < 3 && end > 0 && continuationByte(text[end]); ++step) --end;
  return text.substr(0, end);
}

std::vector<std::string_view> icuPieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (text.size() > kIcuPiece) {
    std::size_t end = std::string_view(text.data(), kIcuPiece).rfind(' ');
    if (end == std::string_view::npos || end == 0) end = utf8Prefix(text, kIcuPiece).size();
    if (end == 0) end = kIcuPiece;  // not UTF-8 at all here: any cut will do
    pieces.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  pieces.push_back(text);
  return pieces;
}

std::string unicodeLower(std::string text) {
  // Most names are ASCII, and ASCII lower case is Unicode lower case there.
  if (isAscii(text)) {
    std::transform(text.begin(), text.end(), text.begin(), asciiLower);
    return text;
  }
  std::string out;
  for (std::string_view piece : icuPieces(text)) {
    icu::UnicodeString wide =
        icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<std::int32_t>(piece.size())));
    wide.toLower(icu::Locale::getRoot());
    wide.toUTF8String(out);  // appends
  }
  return out;
}

}  // namespace quillery
