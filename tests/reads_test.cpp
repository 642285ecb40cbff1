// The per-face reads on faces that ReadFont describes from fixture files:
// what each read gives, and that a record is a well-formed sfnt file whose
// tables are the face's own bytes.
#include "fonts/reads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "fonts/face.h"
#include "support/font_writer.h"

namespace quillery::fonts {
namespace {

using testing::ByteVector;
using testing::TableBytes;
using Tags = std::vector<std::string>;

const Tags kSixTables{"OS/2", "cmap", "head", "hhea", "maxp", "name"};
const Tags kSevenTables{"OS/2", "cmap", "head", "hhea", "maxp", "name", "post"};

std::uint32_t sum32(Bytes bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) sum += u32(bytes, static_cast<std::int64_t>(i)).value();
  return sum;
}

// Checks `record` as an sfnt file made from `face`, whose file holds `file`,
// and gives its tags in directory order.
Tags checkRecord(const ByteVector& record, const Face& face, const ByteVector& file) {
  const Bytes bytes(record);
  const std::uint32_t n = u16(bytes, 4).value();
  EXPECT_EQ(u32(bytes, 0).value(), face.Version);
  const std::map<std::uint32_t, std::array<std::uint32_t, 3>> search{{6, {64, 2, 32}}, {7, {64, 2, 48}},
                                                                     {8, {128, 3, 0}}};
  EXPECT_TRUE(search.count(n)) << n << " tables";
  if (search.count(n)) {
    EXPECT_EQ(u16(bytes, 6).value(), search.at(n)[0]);
    EXPECT_EQ(u16(bytes, 8).value(), search.at(n)[1]);
    EXPECT_EQ(u16(bytes, 10).value(), search.at(n)[2]);
  }
  Tags tags;
  std::size_t at = 12 + 16 * n;
  for (std::uint32_t i = 0; i < n; ++i) {
    const Bytes entry = bytes.subspan(12 + 16 * i, 16);
    const std::string tag = latin1(entry.first(4));
    SCOPED_TRACE(tag);
    tags.push_back(tag);
    const std::uint32_t offset = u32(entry, 8).value();
    const std::uint32_t length = u32(entry, 12).value();
    EXPECT_EQ(offset, at);
    const std::size_t padded = (length + 3) / 4 * 4;
    if (offset + padded > record.size()) {
      ADD_FAILURE() << "table past the record's end";
      return tags;
    }
    ByteVector table(record.begin() + offset, record.begin() + offset + length);
    for (std::size_t p = length; p < padded; ++p) EXPECT_EQ(record[offset + p], 0) << "padding";

    // The first directory entry of the tag is the source.
    const auto source = std::find_if(face.Tables.begin(), face.Tables.end(), [&](const Table& t) { return t.Tag == tag; });
    if (source == face.Tables.end()) {
      ADD_FAILURE() << "not a table of the face";
      return tags;
    }
    ByteVector want(file.begin() + source->Offset, file.begin() + source->Offset + source->Length);
    if (tag == "post") {
      want.resize(32);
      testing::putU32(want, 0, 0x00030000);
    }
    if (tag == "head") {
      testing::putU32(table, 8, 0);
      testing::putU32(want, 8, 0);
    }
    EXPECT_EQ(table, want);
    table.resize(padded, 0);
    EXPECT_EQ(u32(entry, 4).value(), sum32(table)) << "checksum";
    at = offset + padded;
  }
  EXPECT_EQ(at, record.size());
  EXPECT_EQ(sum32(bytes), 0xB1B0AFBAu);
  return tags;
}

ByteVector withTables(std::vector<TableBytes> extra, std::vector<TableBytes> tables = testing::recordFace("Fixture")) {
  for (TableBytes& table : extra) tables.push_back(std::move(table));
  return testing::sfnt(tables);
}

// 2000 distinct valid tags and then "zzzz", which only a reader that goes past
// 2000 records finds.
Tags manyTags(bool withLast) {
  Tags tags;
  for (int i = 0; i < 2000; ++i) tags.push_back(std::string(1, static_cast<char>('a' + i / 1000)) + std::to_string(1000 + i % 1000).substr(1));
  if (withLast) tags.push_back("zzzz");
  return tags;
}

struct Case {
  const char* name;
  ByteVector file;  // a single face, read as "x.ttf"
  std::optional<Tags> features;
  std::optional<Tags> record;  // the record's tables
};

TEST(Reads, FixtureCases) {
  const Tags kBoth{"Ital", "kern", "liga", "ss01"};
  ByteVector damaged = withTables({{"GSUB", testing::featureTable(10, 1, {"liga"})}});
  testing::putU32(damaged, 12 + 16 * 7 + 12, 0x7FFFFFFF);  // GSUB's length
  ByteVector noHhea = testing::sfnt({});
  {
    std::vector<TableBytes> tables = testing::recordFace("Fixture");
    tables.erase(tables.begin() + 3);
    noHhea = testing::sfnt(tables);
  }
  std::vector<TableBytes> noPost = testing::recordFace("Fixture");
  noPost.pop_back();
  std::vector<TableBytes> shortPost = noPost;
  shortPost.push_back({"post", ByteVector(31, 0)});
  std::vector<TableBytes> twoNames = testing::recordFace("Fixture");
  twoNames.insert(twoNames.begin() + 6, {"name", testing::nameTable({{3, 1, 0x409, 1, testing::utf16("Second")}})});
  ByteVector fvar(16, 0);
  testing::putU32(fvar, 0, 0x00010000);

  const Case cases[] = {
      {"no GSUB or GPOS: an empty list", withTables({}), Tags{}, kSevenTables},
      {"tags of both tables once, in byte order",
       withTables({{"GSUB", testing::featureTable(10, 3, {"ss01", "liga", "Ital"})},
                   {"GPOS", testing::featureTable(10, 2, {"liga", "kern"})}}),
       kBoth, kSevenTables},
      {"a later table's tags fall among the earlier ones",
       withTables({{"GSUB", testing::featureTable(10, 2, {"liga", "kern"})},
                   {"GPOS", testing::featureTable(10, 2, {"zero", "kern"})}}),
       Tags{"kern", "liga", "zero"}, kSevenTables},
      {"a GSUB without a feature list is passed over",
       withTables({{"GSUB", testing::featureTable(0, 0, {})}, {"GPOS", testing::featureTable(10, 1, {"kern"})}}),
       Tags{"kern"}, kSevenTables},
      {"a repeated GSUB entry counts too",
       withTables({{"GSUB", testing::featureTable(10, 1, {"smcp"})}, {"GSUB", testing::featureTable(10, 1, {"c2sc"})}}),
       Tags{"c2sc", "smcp"}, kSevenTables},
      {"an empty feature list", withTables({{"GPOS", testing::featureTable(10, 0, {"kern"})}}), Tags{}, kSevenTables},
      {"tags with a byte outside letters, digits and space are left out",
       withTables({{"GSUB", testing::featureTable(10, 5, {"liga", "ab-c", "k\xE9rn", "cv 1", "x\x01yz"})}}),
       Tags{"cv 1", "liga"}, kSevenTables},
      {"65535 features are read as 2000",
       withTables({{"GSUB", testing::featureTable(10, 65535, manyTags(true))}}), manyTags(false), kSevenTables},
      {"a read past the end in the second table fails the list",
       withTables({{"GSUB", testing::featureTable(10, 1, {"liga"})}, {"GPOS", testing::featureTable(0xFFF0, 1, {})}}),
       std::nullopt, kSevenTables},
      {"a feature list whose records run past the end",
       withTables({{"GPOS", testing::featureTable(10, 60000, {"kern"})}}), std::nullopt, kSevenTables},
      {"a damaged face gives neither", damaged, std::nullopt, std::nullopt},
      {"no post: six tables", testing::sfnt(noPost), Tags{}, kSixTables},
      {"a post of 31 bytes is left out", testing::sfnt(shortPost), Tags{}, kSixTables},
      {"a variable font's record has fvar", withTables({{"fvar", fvar}}), Tags{},
       Tags{"OS/2", "cmap", "fvar", "head", "hhea", "maxp", "name", "post"}},
      {"no hhea: no record", noHhea, Tags{}, std::nullopt},
      {"a repeated tag: the first entry goes into the record", testing::sfnt(twoNames), Tags{}, kSevenTables},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("x.ttf", c.file);
    const FontRead read = ReadFont(path);
    ASSERT_EQ(read.faces.size(), 1u);
    const Face& face = read.faces[0];

    EXPECT_EQ(FeaturesOf(face), c.features);
    const auto record = RecordOf(face);
    ASSERT_EQ(record.has_value(), c.record.has_value());
    if (record) {
      EXPECT_EQ(checkRecord(*record, face, c.file), *c.record);
    }
    EXPECT_EQ(FileBytesOf(face), c.file);
  }
}

TEST(Reads, AFaceWithAnUnknownVersionIsOnlyGivenWhole) {
  testing::TempDir dir;
  const ByteVector file = withTables({{"GSUB", testing::featureTable(10, 1, {"liga"})}});
  FontRead read = ReadFont(dir.write("x.ttf", file));
  ASSERT_EQ(read.faces.size(), 1u);
  Face face = read.faces[0];
  face.Version = 0x00020000;
  EXPECT_EQ(FeaturesOf(face), std::nullopt);
  EXPECT_EQ(RecordOf(face), std::nullopt);
  EXPECT_EQ(FileBytesOf(face), file);
}

// Faces of containers: table offsets that count from a suitcase resource, a
// collection given whole, a suitcase face given as its resource alone.
TEST(Reads, CollectionAndSuitcaseFaces) {
  std::vector<TableBytes> first = testing::recordFace("First");
  first.push_back({"GSUB", testing::featureTable(10, 1, {"liga"})});
  std::vector<TableBytes> second = testing::recordFace("Second");
  second.push_back({"GPOS", testing::featureTable(10, 1, {"kern"})});
  const ByteVector ttc = testing::collection({first, second});
  const ByteVector dfont = testing::suitcase({first, second}, {{"FOND", {testing::bytesOf("family")}}});
  testing::TempDir dir;
  const FontRead collection = ReadFont(dir.write("x.ttc", ttc));
  const FontRead suitcase = ReadFont(dir.write("x.dfont", dfont));
  ASSERT_EQ(collection.faces.size(), 2u);
  ASSERT_EQ(suitcase.faces.size(), 2u);

  for (const FontRead* read : {&collection, &suitcase}) {
    const ByteVector& file = read == &collection ? ttc : dfont;
    for (const Face& face : read->faces) {
      SCOPED_TRACE(face.Kind + " face " + std::to_string(face.Index));
      EXPECT_EQ(FeaturesOf(face), face.Index == 0 ? Tags{"liga"} : Tags{"kern"});
      const auto record = RecordOf(face);
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(checkRecord(*record, face, file), kSevenTables);
      const auto whole = FileBytesOf(face);
      ASSERT_TRUE(whole.has_value());
      if (face.Kind == "ttc") {
        EXPECT_EQ(*whole, ttc);
      } else {
        EXPECT_EQ(*whole, testing::sfnt(face.Index == 0 ? first : second));
      }
    }
  }
}

TEST(Reads, AFileChangedAfterTheScanGivesNothingAndNeverBlocks) {
  std::vector<TableBytes> tables = testing::recordFace("Fixture");
  tables.push_back({"GSUB", testing::featureTable(10, 1, {"liga"})});
  const ByteVector ttf = testing::sfnt(tables);
  const ByteVector dfont = testing::suitcase({tables});
  const struct {
    const char* name;
    const char* file;
    std::function<void(const std::string&)> change;
    bool fileGiven;  // a single-face file is given as it is now
  } cases[] = {
      {"a single face cut short", "x.ttf", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 200), 0); }, true},
      {"a suitcase cut short", "x.dfont", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 300), 0); }, false},
      {"replaced by a folder", "x.ttf",
       [](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       }, false},
      {"replaced by a named pipe", "x.ttf",
       [](const std::string& p) {
         std::filesystem::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }, false},
      {"removed", "x.dfont", [](const std::string& p) { std::filesystem::remove(p); }, false},
      // The path leads to another file now: nothing is read from it, even
      // when it holds the very same bytes.
      {"replaced by a link to another file", "x.ttf",
       [](const std::string& p) {
         const std::string other = p + ".other";
         std::filesystem::copy_file(p, other);
         std::filesystem::remove(p);
         std::filesystem::create_symlink(other, p);
       }, false},
      {"replaced by a copy of itself", "x.ttf",
       [](const std::string& p) {
         std::filesystem::copy_file(p, p + ".copy");
         std::filesystem::rename(p + ".copy", p);
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.write(c.file, std::string(c.file) == "x.ttf" ? ttf : dfont);
    const FontRead read = ReadFont(path);
    ASSERT_EQ(read.faces.size(), 1u);
    c.change(path);
    EXPECT_EQ(FeaturesOf(read.faces[0]), std::nullopt);
    EXPECT_EQ(RecordOf(read.faces[0]), std::nullopt);
    const auto file = FileBytesOf(read.faces[0]);
    EXPECT_EQ(file.has_value(), c.fileGiven);
    if (file) {
      EXPECT_EQ(*file, ByteVector(ttf.begin(), ttf.begin() + 200));
    }
  }
}

// A file written between the open and the end of the reads, even in place at
// the same size, gives neither features nor a record: the reads cannot tell
// old bytes from new.
TEST(Reads, AFileRewrittenAfterItsOpenGivesNoFeaturesAndNoRecord) {
  testing::TempDir dir;
  const ByteVector bytes = withTables({{"GSUB", testing::featureTable(10, 1, {"liga"})}});
  const std::string path = dir.write("x.ttf", bytes);
  // Stamped well before the rewrite, so that a clock's coarse tick cannot
  // give the rewrite the same modification time.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(1));
  const FontRead read = ReadFont(path);
  ASSERT_EQ(read.faces.size(), 1u);
  const Face& face = read.faces[0];
  const std::optional<FontFile> unchanged = openScanned(face);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(FeaturesIn(face, *unchanged), Tags{"liga"});
  EXPECT_EQ(RecordIn(face, *unchanged), RecordOf(face));

  const std::optional<FontFile> opened = openScanned(face);
  ASSERT_TRUE(opened);
  {
    ByteVector rewritten = bytes;
    std::reverse(rewritten.begin() + 12, rewritten.end());  // the header stays, the tables' bytes change
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);  // in place: same inode and size
    file.write(reinterpret_cast<const char*>(rewritten.data()), static_cast<std::streamsize>(rewritten.size()));
  }
  EXPECT_EQ(FeaturesIn(face, *opened), std::nullopt);
  EXPECT_EQ(RecordIn(face, *opened), std::nullopt);
}

// Many threads on one face at once: each read opens its own handle, so every
// call gives the same as a lone call (races show under the tsan preset).
TEST(Reads, ManyThreadsReadOneFace) {
  testing::TempDir dir;
  const FontRead read = ReadFont(dir.write("x.ttf", withTables({{"GSUB", testing::featureTable(10, 1, {"liga"})}})));
  ASSERT_EQ(read.faces.size(), 1u);
  const Face& face = read.faces[0];
  const auto features = FeaturesOf(face);
  const auto record = RecordOf(face);
  const auto file = FileBytesOf(face);
  std::vector<std::thread> threads;
  std::vector<int> same(8, 0);
  for (std::size_t t = 0; t < same.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) same[t] += FeaturesOf(face) == features && RecordOf(face) == record && FileBytesOf(face) == file;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(same, std::vector<int>(8, 25));
}

}  // namespace
}  // namespace quillery::fonts
