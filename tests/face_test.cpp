#include "fonts/face.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "fonts/head.h"
#include "fonts/os2.h"
#include "support/descriptors.h"
#include "support/font_writer.h"

namespace quillery::fonts {
namespace {

using testing::ByteVector;
using testing::NameEntry;
using testing::TableBytes;
using testing::TempDir;
using testing::bytesOf;
using testing::head;
using testing::nameTable;
using testing::os2;
using testing::putU16;
using testing::putU32;
using testing::utf16;

NameEntry win(std::uint16_t id, std::string_view text, std::uint16_t lang = 0x409) {
  return {3, 1, lang, id, utf16(text)};
}
NameEntry mac(std::uint16_t id, ByteVector bytes, std::uint16_t encoding = 0, std::uint16_t lang = 0) {
  return {1, encoding, lang, id, std::move(bytes)};
}

ByteVector namesFor(const std::string& style) {
  return nameTable({win(1, "Sample"), win(2, style), win(4, "Sample " + style), win(6, "Sample-" + style)});
}

// A face as fonts store them: tables in tag order.
std::vector<TableBytes> faceTables(ByteVector name, std::optional<ByteVector> os2Table = os2(500, 8, "TEST", 0),
                                   std::optional<ByteVector> headTable = head(0)) {
  std::vector<TableBytes> tables;
  if (os2Table) tables.push_back({"OS/2", std::move(*os2Table)});
  if (headTable) tables.push_back({"head", std::move(*headTable)});
  tables.push_back({"name", std::move(name)});
  return tables;
}

// Position of directory entry `i`'s length field in a face at file position 0.
std::size_t lengthAt(std::size_t i) { return 12 + 16 * i + 12; }

std::int64_t u32At(const ByteVector& bytes, std::size_t at) {
  return std::int64_t{bytes.at(at)} << 24 | bytes.at(at + 1) << 16 | bytes.at(at + 2) << 8 | bytes.at(at + 3);
}

class ReadFontTest : public ::testing::Test {
 protected:
  FontRead read(std::string_view name, const ByteVector& bytes) { return ReadFont(dir.write(name, bytes)); }

  // The one face of a single-face file.
  Face onlyFace(const ByteVector& bytes) {
    FontRead got = read("face.ttf", bytes);
    EXPECT_TRUE(got.recognised);
    EXPECT_EQ(got.reason, "");
    if (got.faces.size() != 1) {
      ADD_FAILURE() << "expected one face, got " << got.faces.size() << " (" << got.reason << ")";
      return {};
    }
    return got.faces[0];
  }

  TempDir dir;
};

TEST_F(ReadFontTest, DescribesASingleFace) {
  ByteVector bytes = testing::sfnt(faceTables(namesFor("Bold")));
  std::string path = dir.write("Sample-Bold.ttf", bytes);
  FontRead got = ReadFont(path);
  ASSERT_TRUE(got.recognised);
  ASSERT_EQ(got.faces.size(), 1u);
  const Face& face = got.faces[0];
  EXPECT_EQ(face.Path, path);
  EXPECT_EQ(face.Index, -1);
  EXPECT_EQ(face.Kind, "ttf");
  EXPECT_EQ(face.Dir, 0);
  EXPECT_EQ(face.Base, 0);
  EXPECT_EQ(face.End, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(face.Version, 0x00010000u);
  ASSERT_EQ(face.Tables.size(), 3u);
  EXPECT_EQ(face.Tables[2].Tag, "name");
  EXPECT_EQ(face.Tables[0].Offset, 12 + 16 * 3);
  EXPECT_EQ(face.Tables[0].Length, 78);
  EXPECT_FALSE(face.Damaged);
  EXPECT_EQ(face.Family, "Sample");
  EXPECT_EQ(face.Style, "Bold");
  EXPECT_EQ(face.FullName, "Sample Bold");
  EXPECT_EQ(face.PostscriptName, "Sample-Bold");
  EXPECT_EQ(face.Weight, 500);
  EXPECT_FALSE(face.Italic);
  EXPECT_FALSE(face.Variable);
  EXPECT_EQ(face.FsType, 8);
  EXPECT_EQ(face.Maker.Code, "TEST");
  EXPECT_EQ(face.Origin, "");
  EXPECT_EQ(face.Source, "");

  Face otf = onlyFace(testing::sfnt(faceTables(namesFor("Bold")), 0x4F54544F));
  EXPECT_EQ(otf.Kind, "otf");
  EXPECT_EQ(otf.Version, 0x4F54544Fu);
}

// OS/2 and head give weight, embedding, vendor code and the italic flags; each
// field only when the table is long enough to hold it.
TEST_F(ReadFontTest, TakesOS2AndHeadFieldsWhenPresentAndLongEnough) {
  struct Case {
    const char* label;
    std::optional<ByteVector> os2Table;
    std::optional<ByteVector> headTable;
    std::string style;
    std::int64_t weight;
    std::int64_t fsType;
    std::string code;
    bool italic;
  };
  const Case cases[] = {
      {"no OS/2", std::nullopt, head(0), "Regular", 400, -1, "", false},
      {"no OS/2, italic macStyle", std::nullopt, head(2), "Regular", 400, -1, "", true},
      {"no OS/2, oblique style", std::nullopt, std::nullopt, "Oblique", 400, -1, "", true},
      {"weight 0", os2(0, 0, "TEST", 0), head(0), "Regular", 400, 0, "TEST", false},
      {"weight 1", os2(1, 0, "TEST", 0), head(0), "Regular", 1, 0, "TEST", false},
      {"weight 1000", os2(1000, 0, "TEST", 0), head(0), "Regular", 1000, 0, "TEST", false},
      {"weight 1001", os2(1001, 0, "TEST", 0), head(0), "Regular", 400, 0, "TEST", false},
      {"OS/2 of 5 bytes", os2(700, 4, "TEST", 1, 5), head(0), "Regular", 400, -1, "", false},
      {"OS/2 of 6 bytes", os2(700, 4, "TEST", 1, 6), head(0), "Regular", 700, -1, "", false},
      {"OS/2 of 10 bytes", os2(700, 4, "TEST", 1, 10), head(0), "Regular", 700, 4, "", false},
      {"OS/2 of 61 bytes", os2(700, 4, "TEST", 1, 61), head(0), "Regular", 700, 4, "", false},
      {"OS/2 of 63 bytes", os2(700, 4, "TEST", 1, 63), head(0), "Regular", 700, 4, "TEST", false},
      {"OS/2 of 64 bytes", os2(700, 4, "TEST", 1, 64), head(0), "Regular", 700, 4, "TEST", true},
      {"fsType 0xFFFF", os2(400, 0xFFFF, "TEST", 0), head(0), "Regular", 400, 0xFFFF, "TEST", false},
      {"vendor of four spaces", os2(400, 0, "    ", 0), head(0), "Regular", 400, 0, "", false},
      {"vendor with a leading space", os2(400, 0, " ABC", 0), head(0), "Regular", 400, 0, "", false},
      {"vendor of two letters and two zero bytes", os2(400, 0, std::string_view("AB\0\0", 4), 0), head(0),
       "Regular", 400, 0, "AB", false},
      {"vendor with an inner zero byte", os2(400, 0, std::string_view("A\0BC", 4), 0), head(0), "Regular", 400,
       0, "A BC", false},
      {"vendor above ASCII", os2(400, 0, "AB\xE9" "C", 0), head(0), "Regular", 400, 0, "", false},
      {"vendor with a control", os2(400, 0, "AB\tC", 0), head(0), "Regular", 400, 0, "", false},
      {"fsSelection italic", os2(400, 0, "TEST", 1), head(0), "Regular", 400, 0, "TEST", true},
      {"fsSelection bold only", os2(400, 0, "TEST", 0x20), head(0), "Regular", 400, 0, "TEST", false},
      {"style Oblique without flags", os2(400, 0, "TEST", 0), head(0), "Oblique", 400, 0, "TEST", true},
      {"style BOLD ITALIC without flags", os2(400, 0, "TEST", 0), head(0), "BOLD ITALIC", 400, 0, "TEST", true},
      {"macStyle bold only", os2(400, 0, "TEST", 0), head(1), "Regular", 400, 0, "TEST", false},
      {"macStyle italic with head of 45 bytes", os2(400, 0, "TEST", 0), head(2, 45), "Regular", 400, 0, "TEST",
       false},
      {"macStyle italic with head of 46 bytes", os2(400, 0, "TEST", 0), head(2, 46), "Regular", 400, 0, "TEST",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Face face = onlyFace(testing::sfnt(faceTables(namesFor(c.style), c.os2Table, c.headTable)));
    EXPECT_EQ(face.Style, c.style);
    EXPECT_EQ(face.Weight, c.weight);
    EXPECT_EQ(face.FsType, c.fsType);
    EXPECT_EQ(face.Maker.Code, c.code);
    EXPECT_EQ(face.Italic, c.italic);
  }
}

// Which record of a name ID the face shows, through the whole reader.
TEST_F(ReadFontTest, ChoosesNamesEnglishFirst) {
  ByteVector pastEnd = nameTable({win(4, "Full"), win(1, "Good", 0x407), win(1, "Bad")});
  putU16(pastEnd, 6 + 12 * 2 + 8, 0xFFF0);  // record 2's length
  struct Case {
    const char* label;
    ByteVector name;
    std::string family;
    std::string style;
  };
  const Case cases[] = {
      {"typographic names first",
       nameTable({win(1, "Old"), win(2, "Bold"), win(4, "Full"), win(16, "New"), win(17, "Heavy")}), "New", "Heavy"},
      {"Windows German before Windows US English",
       nameTable({win(1, "Deutsch", 0x407), win(1, "English"), win(4, "Full")}), "English", ""},
      {"US English of only spaces before Mac English", nameTable({win(1, "   "), mac(1, bytesOf("Mac")), win(4, "Full")}),
       "", ""},
      {"Mac Roman above 0x7F", nameTable({mac(1, bytesOf("Caf\x8E")), win(4, "Full")}), "Caf\xC3\xA9", ""},
      {"Shift JIS", nameTable({mac(1, bytesOf("\x83\x65\x83\x58\x83\x67"), 1, 11), win(4, "Full")}),
       "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", ""},
      {"invalid Shift JIS keeps the earlier name",
       nameTable({win(1, "Earlier", 0x411), mac(1, bytesOf("\x83"), 1, 11), win(4, "Full")}), "Earlier", ""},
      {"odd-length Windows record",
       nameTable({win(1, "Earlier", 0x411), {3, 1, 0x409, 1, {0, 'A', 0}}, win(4, "Full")}), "Earlier", ""},
      {"record past the end of the table", std::move(pastEnd), "Good", ""},
      {"only non-English names", nameTable({win(1, "Erste", 0x407), win(1, "Zweite", 0x40C), win(4, "Full")}),
       "Zweite", ""},
      {"Windows CJK code page", nameTable({win(1, "Unicode", 0x804), {3, 3, 0x804, 1, utf16("GB")}, win(4, "Full")}),
       "Unicode", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Face face = onlyFace(testing::sfnt(faceTables(c.name)));
    EXPECT_EQ(face.Family, c.family);
    EXPECT_EQ(face.Style, c.style);
    EXPECT_EQ(face.FullName, "Full");
  }
}

TEST_F(ReadFontTest, DropsFacesWithoutNames) {
  struct Case {
    const char* label;
    ByteVector name;
  };
  const Case cases[] = {
      {"empty name table", nameTable({})},
      {"only a style name", nameTable({win(2, "Bold")})},
      {"only undecodable names", nameTable({{3, 3, 0x804, 1, utf16("GB")}, {1, 7, 0, 4, bytesOf("Mac")}})},
      {"name table of 5 bytes", ByteVector{0, 0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FontRead got = read("face.ttf", testing::sfnt(faceTables(c.name)));
    EXPECT_TRUE(got.recognised);
    EXPECT_TRUE(got.faces.empty());
    EXPECT_EQ(got.reason, "unreadable");
  }
  // Without a name table at all.
  FontRead got = read("face.ttf", testing::sfnt({{"OS/2", os2(400, 0, "TEST", 0)}, {"head", head(0)}}));
  EXPECT_TRUE(got.faces.empty());
  EXPECT_EQ(got.reason, "unreadable");
}

TEST_F(ReadFontTest, PassesOverEntriesPastTheEnd) {
  // The only name entry reaches past the end: no names, so the file is unreadable.
  ByteVector alone = testing::sfnt(faceTables(namesFor("Regular")));
  putU32(alone, lengthAt(2), static_cast<std::uint32_t>(alone.size()));
  FontRead got = read("alone.ttf", alone);
  EXPECT_TRUE(got.faces.empty());
  EXPECT_EQ(got.reason, "unreadable");

  // A first name entry past the end, a second one usable.
  std::vector<TableBytes> tables = faceTables(namesFor("Regular"));
  tables.insert(tables.begin() + 2, TableBytes{"name", nameTable({win(1, "Stale"), win(4, "Stale")})});
  ByteVector twice = testing::sfnt(tables);
  putU32(twice, lengthAt(2), 0x7FFFFFFF);
  Face face = onlyFace(twice);
  EXPECT_EQ(face.Family, "Sample");
  EXPECT_TRUE(face.Damaged);
  ASSERT_EQ(face.Tables.size(), 4u);
  EXPECT_EQ(face.Tables[2].Length, 0x7FFFFFFF);

  // OS/2 and head past the end are ignored like missing ones.
  ByteVector flags = testing::sfnt(faceTables(namesFor("Regular"), os2(700, 4, "TEST", 1), head(2)));
  putU32(flags, lengthAt(0), static_cast<std::uint32_t>(flags.size()));
  putU32(flags, lengthAt(1), static_cast<std::uint32_t>(flags.size()));
  face = onlyFace(flags);
  EXPECT_EQ(face.Weight, 400);
  EXPECT_EQ(face.FsType, -1);
  EXPECT_EQ(face.Maker.Code, "");
  EXPECT_FALSE(face.Italic);
  EXPECT_TRUE(face.Damaged);
}

TEST_F(ReadFontTest, VariableFromAnyFvarEntry) {
  std::vector<TableBytes> tables = faceTables(namesFor("Regular"));
  tables.push_back({"fvar", ByteVector(16, 0)});
  EXPECT_TRUE(onlyFace(testing::sfnt(tables)).Variable);

  ByteVector past = testing::sfnt(tables);
  putU32(past, lengthAt(3), static_cast<std::uint32_t>(past.size()));
  Face face = onlyFace(past);
  EXPECT_TRUE(face.Variable);
  EXPECT_TRUE(face.Damaged);
}

TEST_F(ReadFontTest, ReadsTheFacesOfACollection) {
  ByteVector bytes = testing::collection({faceTables(namesFor("Regular")), faceTables(namesFor("Bold"))});
  FontRead got = read("pair.ttc", bytes);
  ASSERT_EQ(got.faces.size(), 2u);
  for (std::int64_t i = 0; i < 2; ++i) {
    const Face& face = got.faces[static_cast<std::size_t>(i)];
    EXPECT_EQ(face.Index, i);
    EXPECT_EQ(face.Kind, "ttc");
    EXPECT_EQ(face.Base, 0);
    EXPECT_EQ(face.End, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(face.Dir, u32At(bytes, 12 + 4 * static_cast<std::size_t>(i)));
  }
  EXPECT_EQ(got.faces[1].Style, "Bold");

  // A face whose directory lies past the end is left out; the others keep their Index.
  ByteVector broken = bytes;
  putU32(broken, 12, static_cast<std::uint32_t>(bytes.size()));
  got = read("broken.ttc", broken);
  ASSERT_EQ(got.faces.size(), 1u);
  EXPECT_EQ(got.faces[0].Index, 1);

  // Claiming no faces, or more than the file holds offsets for.
  ByteVector none = bytes;
  putU32(none, 8, 0);
  EXPECT_EQ(read("none.ttc", none).reason, "unreadable");
  ByteVector many = bytes;
  putU32(many, 8, 1000);
  EXPECT_EQ(read("many.ttc", many).reason, "unreadable");
}

TEST_F(ReadFontTest, ReadsAtMost256FacesOfACollection) {
  std::vector<std::vector<TableBytes>> faces(300, faceTables(namesFor("Regular"), std::nullopt, std::nullopt));
  ByteVector bytes = testing::collection(faces);
  putU32(bytes, 8, 1000);
  FontRead got = read("many.ttc", bytes);
  ASSERT_EQ(got.faces.size(), 256u);
  EXPECT_EQ(got.faces.front().Index, 0);
  EXPECT_EQ(got.faces.back().Index, 255);
}

TEST_F(ReadFontTest, ReadsTheFacesOfASuitcase) {
  std::vector<std::vector<TableBytes>> faces(300, faceTables(namesFor("Regular"), std::nullopt, std::nullopt));
  ByteVector bytes = testing::suitcase(faces, {{"FOND", {ByteVector(8, 0)}}});
  FontRead got = read("Many.dfont", bytes);
  ASSERT_EQ(got.faces.size(), 256u);
  for (std::size_t i = 0; i < got.faces.size(); ++i) {
    const Face& face = got.faces[i];
    ASSERT_EQ(face.Index, static_cast<std::int64_t>(i));
    EXPECT_EQ(face.Kind, "dfont");
    EXPECT_EQ(face.Base, face.Dir);
    EXPECT_LE(face.End, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(face.Family, "Sample");
  }
  // Each face ends with its resource: the FOND resource comes first, then the
  // first sfnt resource's length and bytes.
  const std::int64_t first = testing::kSuitcaseData + 4 + 8 + 4;
  EXPECT_EQ(got.faces[0].Dir, first);
  EXPECT_EQ(got.faces[0].End, first + static_cast<std::int64_t>(testing::sfnt(faces[0]).size()));
}

TEST_F(ReadFontTest, EndsASuitcaseFaceWithItsResource) {
  // Resource 0 is cut short so that its name table (its last table) reaches
  // past the resource, though not past the file: that face has no names.
  std::vector<std::vector<TableBytes>> faces(2, faceTables(namesFor("Regular")));
  ByteVector bytes = testing::suitcase(faces);
  const auto length = static_cast<std::uint32_t>(testing::sfnt(faces[0]).size());
  putU32(bytes, testing::kSuitcaseData, length - 8);
  FontRead got = read("Cut.dfont", bytes);
  ASSERT_EQ(got.faces.size(), 1u);
  EXPECT_EQ(got.faces[0].Index, 1);

  // A resource length past the file ends the face at the file's end.
  ByteVector last = testing::suitcase({faceTables(namesFor("Regular"))});
  putU32(last, testing::kSuitcaseData, 0xFFFFFFF0);
  got = read("Long.dfont", last);
  ASSERT_EQ(got.faces.size(), 1u);
  EXPECT_EQ(got.faces[0].End, static_cast<std::int64_t>(last.size()));
}

TEST_F(ReadFontTest, RecognisesOrPassesOverOtherFiles) {
  ByteVector woff = testing::sfnt(faceTables(namesFor("Regular")));
  putU32(woff, 0, 0x774F4646);
  FontRead got = read("face.woff", woff);
  EXPECT_TRUE(got.recognised);
  EXPECT_EQ(got.reason, "woff");
  EXPECT_TRUE(got.faces.empty());

  ByteVector ttf = testing::sfnt(faceTables(namesFor("Regular")));
  got = read("short.ttf", ByteVector(ttf.begin(), ttf.begin() + 11));
  EXPECT_FALSE(got.recognised);
  EXPECT_EQ(got.reason, "");
  // 12 bytes are read: a face whose directory cannot be read.
  got = read("twelve.ttf", ByteVector(ttf.begin(), ttf.begin() + 12));
  EXPECT_TRUE(got.recognised);
  EXPECT_EQ(got.reason, "unreadable");

  got = read("notes.txt", bytesOf("These are not the fonts you are looking for."));
  EXPECT_FALSE(got.recognised);
  EXPECT_FALSE(ReadFont(dir.path()).recognised);
  EXPECT_FALSE(ReadFont(dir.path() + "/missing.ttf").recognised);
}

// Every way out closes the file, and a named pipe does not hang the reader.
TEST_F(ReadFontTest, ClosesTheFileOnEveryWayOut) {
  ByteVector good = testing::collection({faceTables(namesFor("Regular"))});
  std::vector<std::string> paths;
  ByteVector woff = good;
  putU32(woff, 0, 0x774F4632);
  paths.push_back(dir.write("face.woff2", woff));
  paths.push_back(dir.write("short.ttf", ByteVector(good.begin(), good.begin() + 11)));
  paths.push_back(dir.write("notes.txt", ByteVector(40, 'x')));
  ByteVector many = good;
  putU32(many, 8, 1000);
  paths.push_back(dir.write("many.ttc", many));
  ByteVector noNames = testing::sfnt(faceTables(nameTable({})));
  paths.push_back(dir.write("nameless.ttf", noNames));
  paths.push_back(dir.write("prefix.ttc", ByteVector(good.begin(), good.begin() + 40)));
  paths.push_back(dir.write("Broken.dfont", ByteVector(64, 0)));
  paths.push_back(dir.path());
  paths.push_back(dir.path() + "/missing.ttf");
  std::string fifo = dir.path() + "/pipe.ttf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  paths.push_back(fifo);

  const std::size_t before = testing::openDescriptors().size();
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(ReadFont(path).faces.empty());
  }
  EXPECT_EQ(testing::openDescriptors().size(), before);
}

// A collection whose faces all point at face 0's name table (directory entry
// 0 of every face, as faceTables without OS/2 and head puts it).
ByteVector sharingNames(const ByteVector& name, std::size_t faces) {
  ByteVector bytes = testing::collection(
      std::vector<std::vector<TableBytes>>(faces, faceTables(nameTable({}), std::nullopt, std::nullopt)));
  const std::size_t first = static_cast<std::size_t>(u32At(bytes, 12));
  putU32(bytes, first + 12 + 8, static_cast<std::uint32_t>(bytes.size()));
  putU32(bytes, first + 12 + 12, static_cast<std::uint32_t>(name.size()));
  testing::addBytes(bytes, name);
  for (std::size_t i = 1; i < faces; ++i) {
    const std::size_t dir = static_cast<std::size_t>(u32At(bytes, 12 + 4 * i));
    putU32(bytes, dir + 12 + 8, static_cast<std::uint32_t>(u32At(bytes, first + 12 + 8)));
    putU32(bytes, dir + 12 + 12, static_cast<std::uint32_t>(name.size()));
  }
  return bytes;
}

// A name table whose style (ID 2; there is no ID 17) only the last of 2,001
// English records gives: the 2,000 before it view one 60,000-byte string that
// is not Shift_JIS, and each would be decoded in full.
ByteVector lateStyle() {
  ByteVector undecodable(59999, 'A');
  undecodable.push_back(0xFF);
  return testing::sharedNameTable({win(16, "Early")}, mac(2, undecodable, 1), 2000, {mac(2, bytesOf("Late"))});
}

// Faces that share a name table cost what one face costs: the table is read
// and decoded once.
TEST_F(ReadFontTest, FacesSharingANameTableReadItOnce) {
  const ByteVector name = namesFor("Regular");
  FontRead one = read("one.ttc", sharingNames(name, 1));
  FontRead all = read("all.ttc", sharingNames(name, 256));
  ASSERT_EQ(one.faces.size(), 1u);
  ASSERT_EQ(all.faces.size(), 256u);
  for (const Face& face : all.faces) {
    EXPECT_EQ(face.Family, "Sample");
    EXPECT_EQ(face.Style, "Regular");
  }
  EXPECT_GT(one.nameWork, 0);
  EXPECT_EQ(all.nameWork, one.nameWork);
}

// Past the file's name budget nothing more is decoded: the names chosen
// before stand and the rest are left empty, for one face or for 256 faces
// sharing the table.
TEST_F(ReadFontTest, NameWorkStopsAtTheFilesBudget) {
  Face face = onlyFace(testing::sfnt(faceTables(lateStyle())));
  EXPECT_EQ(face.Family, "Early");
  EXPECT_EQ(face.Style, "");

  FontRead got = read("late.ttc", sharingNames(lateStyle(), 256));
  ASSERT_EQ(got.faces.size(), 256u);
  EXPECT_EQ(got.faces.back().Family, "Early");
  EXPECT_EQ(got.faces.back().Style, "");
  EXPECT_LE(got.nameWork, got.nameBudget);
}

// No real font comes near its name budget (the figure is printed for the
// record): a budget a real font could reach would change real names.
TEST_F(ReadFontTest, InstalledFontsStayFarWithinTheNameBudget) {
  const std::filesystem::path root = "/usr/share/fonts";
  if (!std::filesystem::is_directory(root)) GTEST_SKIP() << "no fonts installed";
  double most = 0;
  std::string worst;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    FontRead got = ReadFont(entry.path().string());
    if (got.nameBudget == 0) continue;
    ++files;
    const double used = static_cast<double>(got.nameWork) / static_cast<double>(got.nameBudget);
    if (used > most) {
      most = used;
      worst = entry.path().string();
    }
  }
  std::printf("%zu font files; the most of its name budget one used: %.4f (%s)\n", files, most, worst.c_str());
  EXPECT_LT(most, 0.25) << worst;
}

// The table readers say which table could not be read (here: one that lies
// past the end of the file, as when the file shrinks after its directory was
// read), and an absent table gives the defaults without a read.
TEST_F(ReadFontTest, TableReadErrorsNameTheTable) {
  auto file = openFont(dir.write("small.ttf", ByteVector(16, 0)));
  ASSERT_TRUE(file);
  std::vector<std::uint8_t> buffer;
  const Table past{"", 8, 78};
  EXPECT_EQ(readOs2(*file, &past, buffer).error().text, "OS/2 table: past the end of the file");
  EXPECT_EQ(readHead(*file, &past, buffer).error().text, "head table: past the end of the file");
  NameBudget budget(file->size());
  EXPECT_EQ(nameRecords(*file, &past, budget).error().text, "name table: past the end of the file");

  auto os2Defaults = readOs2(*file, nullptr, buffer);
  ASSERT_TRUE(os2Defaults);
  EXPECT_EQ(os2Defaults->weight, 400);
  EXPECT_EQ(os2Defaults->fsType, -1);
  auto headDefaults = readHead(*file, nullptr, buffer);
  ASSERT_TRUE(headDefaults);
  EXPECT_EQ(headDefaults->macStyle, 0u);
}

// Every prefix of a collection and of a suitcase gives a clean outcome:
// nothing, a reason, or faces that lie inside the bytes there are.
TEST_F(ReadFontTest, EveryPrefixGivesACleanOutcome) {
  std::vector<std::vector<TableBytes>> faces{faceTables(namesFor("Regular")), faceTables(namesFor("Bold"))};
  for (const auto& [name, bytes] : {std::pair{"p.ttc", testing::collection(faces)},
                                    std::pair{"p.dfont", testing::suitcase(faces)}}) {
    SCOPED_TRACE(name);
    std::size_t whole = 0;
    for (std::size_t size = 0; size <= bytes.size(); ++size) {
      FontRead got = read(name, ByteVector(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)));
      EXPECT_EQ(got.recognised, size >= 12) << size;
      if (got.recognised) {
        EXPECT_EQ(got.faces.empty(), !got.reason.empty()) << size;
      }
      for (const Face& face : got.faces) {
        EXPECT_LE(face.End, static_cast<std::int64_t>(size));
        EXPECT_FALSE(face.Family.empty());
      }
      if (got.faces.size() == 2) ++whole;
    }
    EXPECT_GE(whole, 1u);
  }
}

}  // namespace
}  // namespace quillery::fonts
