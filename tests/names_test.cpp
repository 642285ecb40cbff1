#include "fonts/names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/font_writer.h"

namespace quillery::fonts {
namespace {

namespace fw = quillery::testing;
using fw::ByteVector;
using fw::NameEntry;

// A name table written to a file (after `prefix` bytes of something else)
// and read back through nameRecords.
struct Loaded {
  fw::TempDir dir;
  Expected<NameTable> table = NameTable{};
};

void load(Loaded& out, const ByteVector& name, std::int64_t length = -1, std::size_t prefix = 8) {
  ByteVector file(prefix, 0xEE);
  fw::addBytes(file, name);
  auto opened = openFont(out.dir.write("names.ttf", file));
  ASSERT_TRUE(opened) << opened.error().text;
  const Table table{"name", static_cast<std::int64_t>(prefix),
                    length < 0 ? static_cast<std::int64_t>(name.size()) : length};
  NameBudget budget(opened->size());
  out.table = nameRecords(*opened, &table, budget);
}

std::vector<std::string> textsOf(const NameTable& table) {
  std::vector<std::string> texts;
  for (const NameRecord& r : table.records) texts.emplace_back(r.bytes.begin(), r.bytes.end());
  return texts;
}

NameEntry win(std::uint16_t lang, std::string_view text, std::uint16_t id = 1) {
  return {3, 1, lang, id, fw::utf16(text)};
}
NameEntry mac(std::uint16_t encoding, std::uint16_t lang, ByteVector bytes, std::uint16_t id = 1) {
  return {1, encoding, lang, id, std::move(bytes)};
}

TEST(NameRecords, KeepsFieldsAndViewsTheBytesRead) {
  Loaded loaded;
  load(loaded, fw::nameTable({{3, 1, 0x409, 4, fw::bytesOf("ab")}, {1, 25, 33, 6, fw::bytesOf("cde")}}));
  ASSERT_TRUE(loaded.table) << loaded.table.error().text;
  NameTable table = std::move(*loaded.table);  // moving keeps the views
  ASSERT_EQ(table.records.size(), 2u);
  const NameRecord& r = table.records[1];
  EXPECT_EQ(std::vector<int>({r.platform, r.encoding, r.lang, r.id}), std::vector<int>({1, 25, 33, 6}));
  EXPECT_EQ(textsOf(table), std::vector<std::string>({"ab", "cde"}));
  EXPECT_GE(r.bytes.data(), table.data.data());
  EXPECT_LE(r.bytes.data() + r.bytes.size(), table.data.data() + table.data.size());
}

TEST(NameRecords, AbsentShortAndUnreadableTables) {
  fw::TempDir dir;
  auto file = openFont(dir.write("f", ByteVector(16, 0)));
  ASSERT_TRUE(file);
  NameBudget budget(file->size());
  auto none = nameRecords(*file, nullptr, budget);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->records.empty());

  Loaded five;
  load(five, {0, 0, 0, 1, 0});  // a count but no storage offset
  ASSERT_TRUE(five.table);
  EXPECT_TRUE(five.table->records.empty());

  Loaded past;  // the table runs past the end of the file: a read error
  load(past, fw::nameTable({win(0x409, "A")}), 1000);
  EXPECT_FALSE(past.table);
}

TEST(NameRecords, LeavesOutStringsPastTheBytesReadAndStopsAtACutRecord) {
  const ByteVector good = fw::nameTable({{3, 1, 0x409, 1, fw::bytesOf("one")},
                                        {3, 1, 0x409, 2, fw::bytesOf("two")},
                                        {3, 1, 0x409, 3, fw::bytesOf("six")}});
  const std::size_t record1 = 6 + 12;
  struct Case {
    const char* name;
    int extraLength;  // added to record 1's length
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"record 1 ends at the last byte", 3, {"one", "twosix", "six"}},
      {"record 1 runs one byte past", 4, {"one", "six"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteVector bytes = good;
    fw::putU16(bytes, record1 + 8, static_cast<std::uint16_t>(3 + c.extraLength));
    Loaded loaded;
    load(loaded, bytes);
    ASSERT_TRUE(loaded.table);
    EXPECT_EQ(textsOf(*loaded.table), c.texts);
  }

  // Only part of the table is read (as when a count overstates the records
  // or the 4 MiB cap cuts it): the first record is whole, the second cut.
  ByteVector counted = good;
  fw::putU16(counted, 4, 6);  // strings inside the first record
  Loaded cut;
  load(cut, counted, 6 + 12 + 11);
  ASSERT_TRUE(cut.table);
  EXPECT_EQ(cut.table->records.size(), 1u);
}

TEST(Utf16be, PairsSurrogatesAndKeepsLoneOnesAsReplacement) {
  struct Case {
    ByteVector bytes;
    std::string text;
    bool decodable;
  };
  const Case cases[] = {
      {{}, "", true},
      {{0x00, 0x41, 0x00}, "", false},  // odd length
      {{0x00, 0x41, 0x00, 0xE9, 0x30, 0x42}, "A\u00E9\u3042", true},
      {{0xD8, 0x3D, 0xDE, 0x00}, "\U0001F600", true},
      {{0xD8, 0x3D}, "\uFFFD", true},                          // high surrogate at the end
      {{0xDE, 0x00, 0x00, 0x41}, "\uFFFDA", true},             // low surrogate alone
      {{0xD8, 0x00, 0x00, 0x41}, "\uFFFDA", true},             // high surrogate before a letter
      {{0xD8, 0x00, 0xD8, 0x00, 0xDC, 0x00}, "\uFFFD\U00010000", true},
      {{0x00, 0x7F, 0x00, 0x80, 0x01, 0x00}, "\x7F\u0080\u0100", true},  // last ASCII unit, first beyond
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Decoded got = utf16be(c.bytes);
    EXPECT_EQ(got.decodable, c.decodable);
    if (c.decodable) {
      EXPECT_EQ(got.text, c.text);
    }
  }
}

TEST(TextOf, DecodesByPlatformAndEncoding) {
  const ByteVector odd = {0x00, 0x41, 0x42};
  struct Case {
    const char* name;
    std::uint16_t platform, encoding;
    ByteVector bytes;
    std::optional<std::string> text;  // nothing: not decodable
  };
  const Case cases[] = {
      {"Unicode, any encoding", 0, 7, fw::utf16("Uni"), "Uni"},
      {"Windows symbol", 3, 0, fw::utf16("Sym"), "Sym"},
      {"Windows full repertoire", 3, 10, fw::utf16("\U0001F600"), "\U0001F600"},
      {"Windows BMP, odd length", 3, 1, odd, std::nullopt},
      {"Mac Roman, the same bytes", 1, 0, odd, std::string("\0AB", 3)},
      {"Windows Big5 code page", 3, 3, fw::bytesOf("AB"), std::nullopt},
      {"Windows Unicode bytes under a CJK code page", 3, 3, fw::utf16("AB"), std::nullopt},
      {"Mac Roman above 0x7F", 1, 0, {0x43, 0x61, 0x66, 0x8E, 0xA5}, "Caf\u00E9\u2022"},
      {"Mac Japanese", 1, 1, {0x82, 0xA0}, "\u3042"},
      {"Mac Japanese, broken pair", 1, 1, {0x82, 0x20}, std::nullopt},
      {"Mac Simplified Chinese four bytes", 1, 25, {0x81, 0x30, 0x81, 0x30}, "\u0080"},
      {"Mac Korean", 1, 3, {0xB0, 0xA1}, "\uAC00"},
      {"Mac Traditional Chinese", 1, 2, {0x88, 0x62}, "\u00CA\u0304"},
      {"Mac script without a decoder", 1, 4, fw::bytesOf("AB"), std::nullopt},
      {"ISO platform", 2, 0, fw::bytesOf("AB"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint16_t lang : {0, 0x409, 0x411}) {  // neither language nor
      Decoded got = textOf(c.platform, c.encoding, lang, 4, c.bytes);  // name ID matters
      EXPECT_EQ(got.decodable, c.text.has_value());
      if (c.text) {
        EXPECT_EQ(got.text, *c.text);
      }
    }
  }
}

TEST(Clean, FoldsSeparatorRunsAndKeepsEverythingElse) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::optional<std::string> cleaned;
  };
  const Case cases[] = {
      {"  Two\u00A0\u00A0Words\t", "Two Words"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\u3000A\u2000\u200A\u2028\u2029\u202F\u205F\u1680\uFEFFB\0"s, "A B"},
      {"A\u001F\u007F\nB", "A B"},
      {"A\u0085B\u200B", "A\u0085B\u200B"},  // NEL and the zero-width space are not separators
      {"A\xFF B\xE3\x81", "A\uFFFD B\uFFFD"},  // bytes that are not UTF-8
      {"Keep  inner\r\n runs", "Keep inner runs"},
      // Printable ASCII with single inner spaces comes back as it is; one
      // byte outside that, or a space at either end or next to another, not.
      {"Plain Name", "Plain Name"},
      {"!", "!"},
      {"!~ Edge ~!", "!~ Edge ~!"},
      {"Two  Spaces", "Two Spaces"},
      {" Leading", "Leading"},
      {"Trailing ", "Trailing"},
      {"Delete\x7F", "Delete"},
      {"Unit\x1FSeparator", "Unit Separator"},
      {"Caf\u00E9 Noir", "Caf\u00E9 Noir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(clean({c.text, true}), c.cleaned);
  }
  EXPECT_EQ(clean({"Text", false}), std::nullopt);
}

TEST(JsSpace, ExactlyTheListedCharacters) {
  const std::vector<char32_t> listed = {0x0020, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                        0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029,
                                        0x202F, 0x205F, 0x3000, 0xFEFF};
  std::vector<char32_t> found;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (jsSpace(c)) found.push_back(c);
  }
  EXPECT_EQ(found, listed);
}

TEST(NameOf, EnglishFirstElseTheLastDecodable) {
  const ByteVector badShiftJis = {0x82, 0x20};
  struct Case {
    const char* name;
    std::vector<NameEntry> entries;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"German, then US English", {win(0x407, "Deutsch"), win(0x409, "English")}, "English"},
      {"US English of spaces decides before Mac English", {win(0x409, "   "), mac(0, 0, fw::bytesOf("Mac"))},
       std::nullopt},
      {"Mac English before Windows English", {mac(0, 0, fw::bytesOf("Mac")), win(0x409, "Win")}, "Mac"},
      {"Mac Japanese before Windows English", {mac(1, 11, {0x82, 0xA0}), win(0x409, "English")}, "English"},
      {"only non-English: the last", {win(0x407, "Eins"), win(0x40C, "Deux"), win(0x411, "San")}, "San"},
      {"the last is not decodable", {win(0x407, "Eins"), {3, 1, 0x40C, 1, {0x00, 0x41, 0x42}}}, "Eins"},
      {"broken Shift JIS keeps the earlier record",
       {win(0x411, "Mincho"), mac(1, 11, badShiftJis)}, "Mincho"},
      {"broken Mac English is passed over",
       {mac(1, 0, badShiftJis), win(0x407, "Deutsch"), win(0x409, "English")}, "English"},
      {"undecodable English, decodable other", {{3, 3, 0x409, 1, fw::bytesOf("AB")}, win(0x407, " Deutsch ")},
       "Deutsch"},
      {"Mac Roman above 0x7F", {mac(0, 0, {0x43, 0x61, 0x66, 0x8E})}, "Caf\u00E9"},
      {"other name IDs do not count", {win(0x409, "Style", 2), win(0x407, "Family"), win(0x411, "Late", 4)},
       "Family"},
      {"no record of the ID", {win(0x409, "Style", 2)}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded loaded;
    load(loaded, fw::nameTable(c.entries));
    ASSERT_TRUE(loaded.table);
    NameBudget budget(0);
    EXPECT_EQ(nameOf(loaded.table->records, 1, budget), c.want);
  }
}

}  // namespace
}  // namespace quillery::fonts
