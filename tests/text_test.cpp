#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace quillery {
namespace {

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(Utf8Prefix, NeverCutsACharacter) {
  const std::string text = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, ä, €, 😀: 1, 2, 3 and 4 bytes
  const std::pair<std::size_t, std::size_t> cases[] = {  // max, prefix length
      {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 6}, {9, 6}, {10, 10}, {99, 10}};
  for (auto [max, length] : cases) {
    SCOPED_TRACE(max);
    EXPECT_EQ(utf8Prefix(text, max), text.substr(0, length));
  }
}

// Text longer than one ICU piece is lowered whole and as one piece would
// lower it: the final sigma before each space is still final, and no
// character is cut at a piece's end, with or without spaces to cut at.
TEST(UnicodeLower, TextLongerThanOnePiece) {
  const std::size_t count = kIcuPiece / 5 + 1000;
  EXPECT_EQ(unicodeLower(repeat("\xC3\x84\xCE\xA3 ", count)), repeat("\xC3\xA4\xCF\x82 ", count));  // "ÄΣ "
  EXPECT_EQ(unicodeLower(repeat("\xC3\x84", kIcuPiece / 2 + 1000)), repeat("\xC3\xA4", kIcuPiece / 2 + 1000));

  std::size_t total = 0;
  const std::string text = repeat("x\xC3\x84", kIcuPiece / 3 + 7);
  for (std::string_view piece : icuPieces(text)) {
    EXPECT_LE(piece.size(), kIcuPiece);
    EXPECT_EQ(piece.data(), text.data() + total);
    total += piece.size();
  }
  EXPECT_EQ(total, text.size());
}

}  // namespace
}  // namespace quillery
