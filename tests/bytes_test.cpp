#include "base/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace quillery {
namespace {

using namespace std::string_literals;

const std::vector<std::uint8_t> kSix{0x01, 0x02, 0x03, 0x04, 0xFE, 0xFF};

TEST(Bytes, NumbersAreBigEndianAndBoundedOnBothSides) {
  struct Case {
    int width;
    std::int64_t offset;
    std::int64_t want;  // -1: past the end
  };
  const Case cases[] = {
      {2, 0, 0x0102},     {2, 4, 0xFEFF},     {2, 5, -1},  {2, -1, -1},
      {3, 3, 0x04FEFF},   {3, 4, -1},         {3, -2, -1},
      {4, 0, 0x01020304}, {4, 2, 0x0304FEFF}, {4, 3, -1},  {4, -4, -1},
      {2, std::numeric_limits<std::int64_t>::max(), -1},
      {4, std::numeric_limits<std::int64_t>::min(), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "u" << 8 * c.width << " at " << c.offset);
    Expected<std::uint32_t> got = c.width == 2 ? u16(kSix, c.offset) : c.width == 3 ? u24(kSix, c.offset) : u32(kSix, c.offset);
    if (c.want < 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), kPastEnd);
      EXPECT_EQ(got.error().text, "past the end of the file");
      EXPECT_EQ(got.value_or(0), 0u);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, static_cast<std::uint32_t>(c.want));
    }
  }
  EXPECT_FALSE(u16(Bytes{}, 0));
  EXPECT_EQ(u32(kSix, 0).value_or(7), 0x01020304u);
}

TEST(Bytes, FitsNeverOverflows) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_TRUE(fits(10, 10, 0));
  EXPECT_TRUE(fits(10, 6, 4));
  EXPECT_FALSE(fits(10, 7, 4));
  EXPECT_FALSE(fits(10, 11, 0));
  EXPECT_FALSE(fits(10, -1, 1));
  EXPECT_FALSE(fits(10, 0, -1));
  EXPECT_FALSE(fits(10, 2, kMax));
  EXPECT_FALSE(fits(kMax, kMax, 1));
}

TEST(Bytes, Latin1MapsEveryByteToTheCharacterOfTheSameCode) {
  const std::vector<std::uint8_t> bytes{'O', 'S', '/', '2', 0x7F, 0x80, 0xA9, 0xE9, 0xFF, 0x00};
  EXPECT_EQ(latin1(bytes), "OS/2\x7F\xC2\x80\xC2\xA9\xC3\xA9\xC3\xBF\0"s);
  EXPECT_EQ(latin1(Bytes{}), "");
  // All below 0x80, zero and 0x7F included: the bytes as they are.
  const std::vector<std::uint8_t> ascii{0x00, 'O', 'S', '/', '2', 0x7F};
  EXPECT_EQ(latin1(ascii), "\0OS/2\x7F"s);
}

}  // namespace
}  // namespace quillery
