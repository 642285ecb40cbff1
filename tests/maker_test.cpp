#include <gtest/gtest.h>

#include "base/text.h"
#include "base/utf8.h"
#include "fonts/face.h"
#include "support/font_writer.h"

namespace quillery::fonts {
namespace {

using testing::ByteVector;
using testing::bytesOf;
using testing::utf16;

struct Rec {
  std::uint16_t platform, encoding, lang, id;
  ByteVector bytes;
};

Rec win(std::uint16_t id, std::string_view text, std::uint16_t lang = 0x409, std::uint16_t encoding = 1) {
  return {3, encoding, lang, id, utf16(text)};
}
Rec mac(std::uint16_t id, std::string_view bytes, std::uint16_t lang = 0, std::uint16_t encoding = 0) {
  return {1, encoding, lang, id, bytesOf(bytes)};
}

Maker makerOf(const std::vector<Rec>& recs, std::string code = "") {
  std::vector<NameRecord> records;
  for (const Rec& r : recs) records.push_back({r.platform, r.encoding, r.lang, r.id, Bytes(r.bytes)});
  std::int64_t bytes = 0;  // a file holds at least its records' bytes
  for (const Rec& r : recs) bytes += static_cast<std::int64_t>(r.bytes.size());
  NameBudget budget(bytes);
  return makerInfo(records, std::move(code), budget);
}

TEST(MakerInfo, ChoosesByRankAndKeepsEveryTextInWords) {
  struct Case {
    const char* label;
    std::vector<Rec> records;
    std::string manufacturer;
    std::string url;
    std::string words;
  };
  const Case cases[] = {
      {"nothing", {win(1, "Family"), win(4, "Full")}, "", "", ""},
      {"German Windows before Mac English", {win(8, "Schrift AG", 0x407), mac(8, "Type Co")}, "Type Co", "",
       "schrift ag\ntype co"},
      {"Windows US English beats an earlier Mac English", {mac(8, "Mac"), win(8, "Windows")}, "Windows", "",
       "mac\nwindows"},
      {"the earliest of equal ranks", {win(8, "First", 0x407), win(8, "Second", 0x40C)}, "First", "",
       "first\nsecond"},
      {"Unicode platform ranks below other Windows", {{0, 3, 0, 8, utf16("Unicode")}, win(8, "Deutsch", 0x407)},
       "Deutsch", "", "unicode\ndeutsch"},
      {"other Mac languages rank last", {mac(8, "Japanese", 11), {0, 3, 0, 8, utf16("Unicode")}}, "Japanese", "",
       "japanese\nunicode"},
      {"Windows code pages are read as UTF-16", {win(8, "Big5 Foundry", 0x404, 4)}, "Big5 Foundry", "",
       "big5 foundry"},
      {"other platforms are read as UTF-16", {{2, 0, 0, 8, utf16("ISO")}}, "ISO", "", "iso"},
      {"Mac records other than Roman are left out", {mac(8, "\x83\x65", 11, 1), mac(8, "Roman", 11)}, "Roman", "",
       "roman"},
      {"Mac Roman above 0x7F", {mac(8, "\x83" "DITIONS")}, "\xC3\x89" "DITIONS", "", "\xC3\xA9" "ditions"},
      {"texts that clean to nothing are left out", {win(8, " \t "), mac(8, "Real")}, "Real", "", "real"},
      {"odd-length UTF-16 is left out", {{3, 1, 0x409, 8, {0, 'A', 0}}, win(8, "Even", 0x407)}, "Even", "", "even"},
      {"white space cleaned", {win(8, "  Two\xC2\xA0\xC2\xA0Words\t")}, "Two Words", "", "two words"},
      {"manufacturers before URLs whatever the order",
       {win(11, "HTTPS://Example.COM"), win(8, "Maker", 0x407), mac(11, "http://mac.example"), mac(8, "Mac Maker")},
       "Mac Maker", "HTTPS://Example.COM", "maker\nmac maker\nhttps://example.com\nhttp://mac.example"},
      {"duplicates kept", {win(8, "Same"), win(8, "Same")}, "Same", "", "same\nsame"},
      {"Unicode lower case", {win(8, "\xC3\x84GYPTEN \xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91 \xC4\xB0")},
       "\xC3\x84GYPTEN \xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91 \xC4\xB0",
       "", "\xC3\xA4gypten \xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1 i\xCC\x87"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Maker maker = makerOf(c.records, "CODE");
    EXPECT_EQ(maker.Code, "CODE");
    EXPECT_EQ(maker.Manufacturer, c.manufacturer);
    EXPECT_EQ(maker.URL, c.url);
    EXPECT_EQ(maker.Words, c.words);
  }
}

// However many texts there are, the words stay within 64 KiB, cut at a
// character boundary; a better-ranked text after the cap still names the maker.
TEST(MakerInfo, WordsStopAtTheirCap) {
  const std::string text = "\xC3\x84gypten Schriften \xC4\xB0stanbul";  // lower case is one byte longer
  std::vector<Rec> records(3000, win(8, text, 0x407));
  records.push_back(win(8, "Best", 0x409));
  const Maker maker = makerOf(records);
  EXPECT_EQ(maker.Manufacturer, "Best");
  EXPECT_LE(maker.Words.size(), 64u * 1024);
  EXPECT_GT(maker.Words.size(), 60u * 1024);
  bool valid = true;
  for (std::size_t at = 0; at < maker.Words.size() && valid;) nextChar(maker.Words, at, &valid);
  EXPECT_TRUE(valid) << "the words end inside a character";
  EXPECT_TRUE(maker.Words.starts_with(unicodeLower(text) + "\n"));
  EXPECT_EQ(maker.Words.find("best"), std::string::npos);
}

}  // namespace
}  // namespace quillery::fonts
