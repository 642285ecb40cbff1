#include "base/utf8.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quillery {
namespace {

struct Step {
  char32_t c;
  bool valid;
  std::size_t end;  // where the walk stands afterwards

  friend bool operator==(const Step&, const Step&) = default;
};

std::vector<Step> walk(std::string_view text) {
  std::vector<Step> steps;
  for (std::size_t at = 0; at < text.size();) {
    bool valid = false;
    const char32_t c = nextChar(text, at, &valid);
    steps.push_back({c, valid, at});
  }
  return steps;
}

void PrintTo(const Step& s, std::ostream* os) {
  *os << "{U+" << std::hex << static_cast<unsigned>(s.c) << std::dec << (s.valid ? " ok" : " bad") << " @"
      << s.end << "}";
}

TEST(Utf8, NextCharOverTrickySequences) {
  constexpr char32_t R = kReplacement;
  struct Case {
    const char* name;
    std::string in;
    std::vector<Step> want;
  };
  const Case cases[] = {
      {"ascii and the boundaries of each length",
       "A\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       {{'A', true, 1}, {0x80, true, 3}, {0x7FF, true, 5}, {0x800, true, 8}, {0xFFFF, true, 11},
        {0x10000, true, 15}, {0x10FFFF, true, 19}}},
      {"around the surrogates", "\xed\x9f\xbf\xed\xa0\x80\xee\x80\x80",
       {{0xD7FF, true, 3}, {R, false, 4}, {R, false, 5}, {R, false, 6}, {0xE000, true, 9}}},
      {"lone continuations", "\x80\xbf", {{R, false, 1}, {R, false, 2}}},
      {"overlong leads", "\xc0\x80\xc1\xbf", {{R, false, 1}, {R, false, 2}, {R, false, 3}, {R, false, 4}}},
      {"overlong three and four bytes", "\xe0\x9f\xbf\xf0\x8f",
       {{R, false, 1}, {R, false, 2}, {R, false, 3}, {R, false, 4}, {R, false, 5}}},
      {"beyond U+10FFFF", "\xf4\x90\xf5", {{R, false, 1}, {R, false, 2}, {R, false, 3}}},
      // A cut sequence is one replacement, and the byte that cut it is read again.
      {"cut by the end", "\xf0\x9f\x98", {{R, false, 3}}},
      {"cut by ASCII", "\xe2\x82x", {{R, false, 2}, {'x', true, 3}}},
      {"cut by a lead", "\xf0\x9f\xc3\xa9", {{R, false, 2}, {0xE9, true, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk(c.in), c.want);
  }
}

TEST(Utf8, AppendWritesScalarsAndReplacesTheRest) {
  std::string out;
  for (char32_t c : {char32_t{0x41}, char32_t{0x7FF}, char32_t{0xFFFF}, char32_t{0x10FFFF}}) appendUtf8(out, c);
  EXPECT_EQ(out, "A\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf");
  EXPECT_EQ(walk(out).size(), 4u);

  std::string bad;
  appendUtf8(bad, 0xD800);
  appendUtf8(bad, 0x110000);
  EXPECT_EQ(bad, "\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace quillery
