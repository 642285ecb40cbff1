#include "fonts/container.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/descriptors.h"
#include "support/font_writer.h"
#include "support/program.h"

namespace quillery::fonts {
namespace {

namespace fs = std::filesystem;
using testing::ByteVector;
using testing::putU16;
using testing::putU32;
using testing::TableBytes;
using testing::TempDir;
using namespace std::string_literals;

const std::vector<TableBytes> kFace{{"head", testing::head(0)},
                                    {"name", testing::nameTable({{3, 1, 0x409, 1, testing::utf16("Test")}})}};

std::size_t openDescriptors() { return testing::openDescriptors().size(); }

// The texts this layer fails with, and those of the system's errors.
bool knownError(const std::string& text) {
  static const std::set<std::string> known = [] {
    std::set<std::string> texts{"not a file", "past the end of the file", "no table directory",
                                "not a resource file"};
    for (int number = 1; number < 134; ++number) texts.insert(std::strerror(number));
    return texts;
  }();
  return known.count(text) != 0;
}

// A directory read successfully must flag exactly the entries that reach past `end`.
void expectDamageFlagged(const Directory& dir, std::int64_t end) {
  bool past = std::any_of(dir.tables.begin(), dir.tables.end(),
                          [&](const Table& t) { return t.Offset + t.Length > end; });
  EXPECT_EQ(dir.damaged, past);
}

FontFile opened(const std::string& path) {
  Expected<FontFile> file = openFont(path);
  EXPECT_TRUE(file) << path << ": " << file.error().text;
  return file ? std::move(*file) : FontFile();
}

TEST(OpenFont, OnlyRegularFilesOpenAndNothingLeaks) {
  TempDir dir;
  const std::string font = dir.write("a.ttf", testing::sfnt(kFace));
  const std::string empty = dir.write("empty.ttf", {});
  const std::string loop = dir.path() + "/loop.ttf";
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  const std::string link = dir.path() + "/link.ttf";
  ASSERT_EQ(::symlink(font.c_str(), link.c_str()), 0);

  struct Case {
    std::string path;
    std::string error;  // empty: opens
    std::int64_t size = 0;
  };
  const Case cases[] = {
      {font, "", static_cast<std::int64_t>(testing::sfnt(kFace).size())},
      {link, "", static_cast<std::int64_t>(testing::sfnt(kFace).size())},
      {empty, "", 0},
      {dir.path(), "not a file"},
      {"/dev/null", "not a file"},
      {loop, std::strerror(ELOOP)},
      {dir.path() + "/missing.ttf", std::strerror(ENOENT)},
      {font + "/below", std::strerror(ENOTDIR)},
      {"", std::strerror(ENOENT)},
  };
  const std::size_t before = openDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Expected<FontFile> file = openFont(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(file) << file.error().text;
      EXPECT_EQ(file->size(), c.size);
    } else {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().text, c.error);
    }
  }
  EXPECT_EQ(openDescriptors(), before);
}

// A plain open of a pipe waits for a writer for ever; the scan must not.
TEST(OpenFont, ANamedPipeFailsAtOnce) {
  TempDir dir;
  const std::string pipe = dir.path() + "/pipe.otf";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto outcome = std::make_shared<std::promise<std::string>>();
  std::future<std::string> text = outcome->get_future();
  std::thread([pipe, outcome] {
    Expected<FontFile> file = openFont(pipe);
    outcome->set_value(file ? "opened" : file.error().text);
  }).detach();
  if (text.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release the blocked open by becoming its writer, so the test ends.
    int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    text.wait_for(std::chrono::seconds(30));  // the thread is left behind if it stays blocked
    if (writer >= 0) ::close(writer);
    FAIL() << "openFont blocked on a named pipe";
  }
  EXPECT_EQ(text.get(), "not a file");
}

// Out of descriptors, an open is tried again (here one comes free before the
// second try), and after kOpenTries failed tries it fails saying why.
TEST(OpenFont, TriesAgainWhileDescriptorsAreShort) {
  TempDir dir;
  const std::string path = dir.write("a.ttf", testing::sfnt(kFace));
  {
    testing::ScarceDescriptors scarce(0);
    int waits = 0;
    Expected<FontFile> got = openFont(path, [&](int) {
      if (++waits == 2) scarce.release(1);
    });
    EXPECT_TRUE(got);
    EXPECT_EQ(waits, 2);
  }
  testing::ScarceDescriptors none(0);
  int waits = 0;
  Expected<FontFile> got = openFont(path, [&](int) { ++waits; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kNoDescriptors);
  EXPECT_EQ(waits, kOpenTries - 1);
}

TEST(OpenFont, MovingHandsOverTheDescriptorOnce) {
  TempDir dir;
  const std::string path = dir.write("a.ttf", testing::sfnt(kFace));
  const std::size_t before = openDescriptors();
  {
    FontFile first = opened(path);
    FontFile second = std::move(first);
    EXPECT_EQ(second.size(), static_cast<std::int64_t>(testing::sfnt(kFace).size()));
    EXPECT_FALSE(first.read(0, 1));  // NOLINT(bugprone-use-after-move): a moved-from file is empty
    FontFile third = opened(path);
    third = std::move(second);  // closes third's own descriptor
    EXPECT_EQ(openDescriptors(), before + 1);
    EXPECT_TRUE(third.read(0, 4));
    third.close();
    third.close();
    EXPECT_EQ(openDescriptors(), before);
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(FontFileRead, ReadsInsideTheSizeAndRefusesTheRestWithoutTouchingTheFile) {
  TempDir dir;
  ByteVector bytes(100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  FontFile file = opened(dir.write("f", bytes));
  struct Case {
    std::int64_t offset, count;
    bool ok;
  };
  const Case cases[] = {
      {0, 100, true},   {96, 4, true},     {97, 4, false},         {100, 0, true},
      {101, 0, false},  {-1, 2, false},    {0, -1, false},         {99, 1, true},
      {100, 1, false},  {1, INT64_MAX, false}, {INT64_MAX, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.count);
    Expected<ByteVector> got = file.read(c.offset, c.count);
    if (!c.ok) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), kPastEnd);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, ByteVector(bytes.begin() + c.offset, bytes.begin() + c.offset + c.count));
  }

  // readInto reuses the caller's buffer and gives exactly the bytes asked for.
  ByteVector buffer;
  ASSERT_TRUE(file.readInto(10, 50, buffer));
  const std::uint8_t* storage = buffer.data();
  ASSERT_TRUE(file.readInto(20, 4, buffer));
  EXPECT_EQ(buffer, (ByteVector{20, 21, 22, 23}));
  EXPECT_EQ(buffer.data(), storage);
}

TEST(FontFileRead, AFileThatShrankSinceOpeningFailsInsteadOfGivingShortBytes) {
  TempDir dir;
  const std::string path = dir.write("f", ByteVector(64, 7));
  FontFile file = opened(path);
  ASSERT_EQ(::truncate(path.c_str(), 10), 0);
  EXPECT_TRUE(file.read(0, 10));
  Expected<ByteVector> got = file.read(8, 8);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kPastEnd);
}

TEST(KindOf, ContentsDecideBeforeTheName) {
  struct Case {
    std::string head;  // the file's first bytes
    std::string path;
    std::string kind, skip;
  };
  const std::string trueType = "\x00\x01\x00\x00\x00\x0A"s;
  const std::string gzip = "\x1F\x8B\x08\x00"s;
  const Case cases[] = {
      {trueType, "a.ttf", "ttf", ""},
      {"true\x00\x0A"s, "a", "ttf", ""},
      {"OTTO\x00\x0A"s, "a.ttf", "otf", ""},
      {"ttcf\x00\x01"s, "a.otf", "ttc", ""},
      {"wOFFOTTO"s, "a.ttf", "", "woff"},
      {"wOF2\x00\x01"s, "a.woff2", "", "woff"},
      {"\x80\x01\x10\x00"s, "a.pfb", "", "type1"},
      {"\x80\x02\x10\x00"s, "a.pfb", "", ""},
      {"%!PS-AdobeFont-1.0: Foo"s, "a.pfa", "", "type1"},
      {"%!FontType1-1.1"s, "a", "", "type1"},
      {"%!PS-Adobe-3.0"s, "a.ps", "", ""},
      {"\x01" "fcp\x00\x00"s, "a.pcf", "", "bitmap"},
      {"STARTFONT 2.1"s, "a.bdf", "", "bitmap"},
      {"STARTFON"s, "a.bdf", "", ""},
      {gzip, "a.pcf.gz", "", "bitmap"},
      {gzip, "a.PCF.Gz", "", "bitmap"},
      {gzip, "dir/A.bDf.gZ", "", "bitmap"},
      {gzip, "a.gz", "", ""},
      {gzip, "a.pcf", "", ""},
      {"MZ\x90\x00"s, "a.fon", "", "bitmap"},
      {"MZ\x90\x00"s, "A.FoN", "", "bitmap"},
      {"MZ\x90\x00"s, "a.exe", "", ""},
      {"MZ"s, "a.fon", "", ""},  // under 4 bytes no content rule applies
      {trueType, "Font.DFONT", "ttf", ""},
      {"wOFF"s, "a.dfont", "", "woff"},
      {std::string(16, '\0'), "Fonts/Times.dfont", "dfont", ""},
      {std::string(16, '\0'), "Fonts/Times.DFont", "dfont", ""},
      {""s, "\xC3\x84.DFONT", "dfont", ""},
      {""s, "a.dfont.bak", "", ""},
      {"OTT"s, "a.otf", "", ""},
      {std::string(16, '\0'), "a.ttf", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " <" + c.head + ">");
    KindOf got = kindOf(Bytes(reinterpret_cast<const std::uint8_t*>(c.head.data()), c.head.size()), c.path);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.skip, c.skip);
    EXPECT_EQ(got.recognised, !c.kind.empty() || !c.skip.empty());
  }
}

TEST(DirectoryAt, CountsAndReadFailures) {
  std::vector<testing::Entry> many(1025, {"glyf", 0, 0});
  struct Case {
    std::string name;
    ByteVector bytes;
    std::int64_t dir;
    std::string error;  // empty: read
    std::uint32_t version;
    std::size_t tables;
  };
  const Case cases[] = {
      {"no tables", testing::directory(0x00010000, 0, {}), 0, "no table directory", 0x00010000, 0},
      {"one table", testing::directory(0x4F54544F, 1, {{"CFF ", 28, 0}}), 0, "", 0x4F54544F, 1},
      {"1024 tables", testing::directory(0x74727565, 1024, std::vector<testing::Entry>(many.begin(), many.end() - 1)), 0, "", 0x74727565, 1024},
      {"1025 tables", testing::directory(0x74727565, 1025, many), 0, "no table directory", 0x74727565, 0},
      {"count beyond the entries", testing::directory(0x00010000, 3, {{"head", 0, 0}, {"name", 0, 0}}), 0,
       "past the end of the file", 0x00010000, 0},
      {"header cut short", ByteVector(11, 0), 0, "past the end of the file", 0, 0},
      {"directory past the file", testing::directory(0x00010000, 1, {{"head", 0, 0}}), 17,
       "past the end of the file", 0, 0},
      {"unknown version", testing::directory(0xDEADBEEF, 1, {{"head", 0, 0}}), 0, "", 0xDEADBEEF, 1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FontFile file = opened(dir.write("f", c.bytes));
    Directory got = directoryAt(file, c.dir, 0, file.size());
    EXPECT_EQ(got.error.value_or(Error{}).text, c.error);
    EXPECT_EQ(got.ok(), c.error.empty());
    EXPECT_EQ(got.version, c.version);
    EXPECT_EQ(got.tables.size(), c.tables);
  }
}

TEST(DirectoryAt, EntriesAreKeptInOrderWithOffsetsFromBaseAndDamageFlagged) {
  // A face placed at 100 of a bigger file whose table offsets count from 100.
  ByteVector bytes(100, 0);
  testing::addBytes(bytes, testing::directory(0x00010000, 5,
                                              {{"head", 92, 8},
                                               {"name", 90, 11},
                                               {"head", 0, 0},
                                               {"\xE9tag", 0xFFFFFFFF, 0xFFFFFFFF},
                                               {"OS/2", 0, 200}}));
  TempDir dir;
  FontFile file = opened(dir.write("f", bytes));
  ASSERT_EQ(file.size(), 100 + 12 + 5 * 16);
  const std::int64_t end = 200;  // the face's bytes end before the file does
  Directory got = directoryAt(file, 100, 100, end);
  ASSERT_TRUE(got.ok()) << got.error->text;
  const std::vector<Table> want{{"head", 192, 8},  // ends exactly at the end: sound
                                {"name", 190, 11},
                                {"head", 100, 0},
                                {"\xC3\xA9tag", 100 + 0xFFFFFFFFll, 0xFFFFFFFFll},
                                {"OS/2", 100, 200}};
  EXPECT_EQ(got.tables, want);
  EXPECT_TRUE(got.damaged);

  std::vector<testing::Entry> sound{{"head", 92, 8}, {"head", 0, 0}};
  testing::addBytes(bytes, testing::directory(0x00010000, 2, sound));
  FontFile second = opened(dir.write("g", bytes));
  Directory ok = directoryAt(second, 192, 100, end);
  ASSERT_TRUE(ok.ok()) << ok.error->text;
  EXPECT_FALSE(ok.damaged);
}

// The suitcase of one face: map offsets used by the cases below.
struct Suitcase {
  ByteVector bytes = testing::suitcase({kFace});
  std::size_t map = bytes.size() - 50;  // 28 bytes of map head, 10 of type list, one 12-byte reference
  std::size_t typeList = map + 28;
  std::size_t reference = typeList + 10;
};

TEST(DfontFaces, BrokenMapsFailCleanly) {
  struct Case {
    std::string name;
    std::function<void(Suitcase&)> change;
    std::string error;  // empty: ok
    std::size_t faces;
  };
  const Case cases[] = {
      {"sound", [](Suitcase&) {}, "", 1},
      {"map longer than the file", [](Suitcase& s) { putU32(s.bytes, 12, 0xFFFFFFFF); }, "", 1},
      {"map length 29", [](Suitcase& s) { putU32(s.bytes, 12, 29); }, "not a resource file", 0},
      {"map length 30", [](Suitcase& s) { putU32(s.bytes, 12, 30); }, "", 0},  // the type list holds no entry
      {"map offset 27 bytes from the end",
       [](Suitcase& s) { putU32(s.bytes, 4, static_cast<std::uint32_t>(s.bytes.size() - 27)); },
       "not a resource file", 0},
      {"map offset past the file", [](Suitcase& s) { putU32(s.bytes, 4, 0xFFFFFFF0); }, "not a resource file", 0},
      {"header cut short", [](Suitcase& s) { s.bytes.resize(15); }, "past the end of the file", 0},
      {"type list past the map", [](Suitcase& s) { putU16(s.bytes, s.map + 24, 0x7000); },
       "past the end of the file", 0},
      {"type entry cut off by the map's end", [](Suitcase& s) { putU32(s.bytes, 12, 33); }, "", 0},
      {"type count and reference offset cut off", [](Suitcase& s) { putU32(s.bytes, 12, 36); },
       "past the end of the file", 0},
      {"reference list past the map", [](Suitcase& s) { putU16(s.bytes, s.typeList + 8, 0xFF00); },
       "past the end of the file", 0},
      {"more references than the list holds", [](Suitcase& s) { putU16(s.bytes, s.typeList + 6, 1); },
       "past the end of the file", 0},
      {"resource past the file", [](Suitcase& s) { putU32(s.bytes, s.reference + 4, 0x00FFFFF0); },
       "past the end of the file", 0},
      {"data offset past the file", [](Suitcase& s) { putU32(s.bytes, 0, 0xFFFFFF00); },
       "past the end of the file", 0},
      {"type code is not sfnt", [](Suitcase& s) { s.bytes[s.typeList + 2] = 'S'; }, "", 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Suitcase s;
    c.change(s);
    FontFile file = opened(dir.write("s.dfont", s.bytes));
    Expected<std::vector<Resource>> got = dfontFaces(file);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.error);
    } else {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->size(), c.faces);
    }
  }
}

TEST(DfontFaces, FindsEveryFontResourceAfterOtherTypes) {
  const std::vector<TableBytes> other{{"OS/2", testing::os2(700, 0, "TEST", 0x20)}, {"head", testing::head(1)}};
  const ByteVector bytes = testing::suitcase({kFace, other}, {{"FOND", {testing::bytesOf("family")}},
                                                              {"NFNT", {ByteVector(5, 1), ByteVector(3, 2)}}});
  TempDir dir;
  FontFile file = opened(dir.write("s.dfont", bytes));
  Expected<std::vector<Resource>> got = dfontFaces(file);
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(got->size(), 2u);
  const std::vector<TableBytes>* faces[] = {&kFace, &other};
  for (std::size_t i = 0; i < 2; ++i) {
    const Resource& r = (*got)[i];
    EXPECT_EQ(r.length, static_cast<std::int64_t>(testing::sfnt(*faces[i]).size()));
    Directory d = directoryAt(file, r.base, r.base, std::min(file.size(), r.base + r.length));
    ASSERT_TRUE(d.ok()) << d.error->text;
    EXPECT_FALSE(d.damaged);
    ASSERT_EQ(d.tables.size(), faces[i]->size());
    for (std::size_t t = 0; t < d.tables.size(); ++t) {
      EXPECT_EQ(d.tables[t].Tag, (*faces[i])[t].tag);
      EXPECT_EQ(file.read(d.tables[t].Offset, d.tables[t].Length).value_or(ByteVector{}), (*faces[i])[t].bytes);
    }
  }
}

TEST(DfontFaces, AMapWhoseTypesShareOneHugeReferenceListStopsAt256) {
  // 1000 "sfnt" type entries all pointing at one list of 65536 references to
  // one resource: read literally that is 65 million resources.
  ByteVector typeList;
  testing::addU16(typeList, 999);
  for (int t = 0; t < 1000; ++t) {
    testing::addTag(typeList, "sfnt");
    testing::addU16(typeList, 0xFFFF);
    testing::addU16(typeList, 2 + 8 * 1000);
  }
  typeList.resize(typeList.size() + 12 * 65536, 0);  // every reference's data offset is 0
  const ByteVector face = testing::sfnt(kFace);
  ByteVector bytes;
  testing::addU32(bytes, 16);                                                  // data offset
  testing::addU32(bytes, static_cast<std::uint32_t>(16 + 4 + face.size()));   // map offset
  testing::addU32(bytes, static_cast<std::uint32_t>(4 + face.size()));        // data length
  testing::addU32(bytes, static_cast<std::uint32_t>(28 + typeList.size()));   // map length
  testing::addU32(bytes, static_cast<std::uint32_t>(face.size()));
  testing::addBytes(bytes, face);
  ByteVector map(24, 0);
  testing::addU16(map, 28);
  testing::addU16(map, 0);
  testing::addBytes(map, typeList);
  testing::addBytes(bytes, map);

  TempDir dir;
  FontFile file = opened(dir.write("s.dfont", bytes));
  Expected<std::vector<Resource>> got = dfontFaces(file);
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(got->size(), 256u);
  EXPECT_EQ(got->front().base, 20);
  EXPECT_EQ(got->back().length, static_cast<std::int64_t>(face.size()));
}

// A map that claims 4 GiB, in a sparse file of 4 GiB, is read only as far as
// its 16-bit offsets reach: the reader's peak memory stays small (measured in
// a child process, whose peak is its own).
TEST(DfontFaces, AHugeMapIsReadOnlyAsFarAsItsOffsetsReach) {
  TempDir dir;
  ByteVector bytes = testing::suitcase({kFace});
  const std::uint32_t mapOffset = static_cast<std::uint32_t>(bytes[4] << 24 | bytes[5] << 16 | bytes[6] << 8 | bytes[7]);
  putU32(bytes, 12, 0xFFFFFFFF);
  putU32(bytes, mapOffset + 12, 0xFFFFFFFF);
  const std::string path = dir.write("sparse.dfont", bytes);
  if (::truncate(path.c_str(), std::int64_t{1} << 32) != 0) GTEST_SKIP() << "no 4 GiB file here";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Expected<FontFile> file = openFont(path);
    Expected<std::vector<Resource>> got = file ? dfontFaces(*file) : fail("not opened");
    ::_exit(got && got->size() == 1 ? 0 : 1);
  }
  const std::optional<int> status = testing::waitForChild(child);
  ASSERT_TRUE(status) << "the read of the huge map never ended";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 512 * 1024) << "peak KiB";
}

// Every prefix of a sound file must give a clean outcome: a known error or
// directories whose damage flag is right, never a crash or a read outside.
TEST(Containers, EveryPrefixOfACollectionAndASuitcaseGivesACleanOutcome) {
  const std::vector<TableBytes> other{{"OS/2", testing::os2(400, 8, "ABCD", 0)}, {"head", testing::head(2)}};
  TempDir dir;
  const std::string ttc = dir.write("c.ttc", testing::collection({kFace, other}));
  const std::string dfont = dir.write("s.dfont", testing::suitcase({kFace, other}, {{"FOND", {ByteVector(9, 1)}}}));
  const std::size_t before = openDescriptors();

  for (const std::string& path : {ttc, dfont}) {
    const bool suitcase = path == dfont;
    const auto full = static_cast<std::int64_t>(fs::file_size(path));
    for (std::int64_t size = full; size >= 0; --size) {
      SCOPED_TRACE(::testing::Message() << path << " cut to " << size);
      ASSERT_EQ(::truncate(path.c_str(), size), 0);
      FontFile file = opened(path);
      std::vector<std::pair<std::int64_t, std::int64_t>> faces;  // (directory, end)
      std::string error;
      if (suitcase) {
        Expected<std::vector<Resource>> resources = dfontFaces(file);
        if (!resources) error = resources.error().text;
        for (const Resource& r : resources.value_or(std::vector<Resource>{})) {
          EXPECT_LE(r.base, size);
          faces.emplace_back(r.base, std::min(size, r.base + r.length));
        }
      } else {
        Expected<ByteVector> count = file.read(8, 4);
        Expected<ByteVector> offsets = count ? file.read(12, 4 * u32(*count, 0).value_or(0)) : count;
        if (!offsets) error = offsets.error().text;
        for (std::int64_t i = 0; offsets && 4 * i < static_cast<std::int64_t>(offsets->size()); ++i) {
          faces.emplace_back(u32(*offsets, 4 * i).value_or(0), size);
        }
      }
      for (auto [at, end] : faces) {
        Directory d = directoryAt(file, at, suitcase ? at : 0, end);
        if (!d.ok()) {
          error = d.error->text;
          continue;
        }
        expectDamageFlagged(d, end);
      }
      if (size == full) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(faces.size(), 2u);
      } else if (!error.empty()) {
        EXPECT_TRUE(error == "past the end of the file" || error == "not a resource file") << error;
      }
    }
  }
  EXPECT_EQ(openDescriptors(), before);
}

// fontTools' reading of the table directories, as "path\ttag\toffset\tlength" lines.
std::string fontToolsDirectories(const std::vector<std::string>& paths) {
  std::string command =
      "/usr/bin/python3 -c 'import sys\n"
      "from fontTools.ttLib.sfnt import SFNTReader\n"
      "for p in sys.argv[1:]:\n"
      "  r = SFNTReader(open(p, \"rb\"))\n"
      "  for tag, e in r.tables.items(): print(p, tag, e.offset, e.length, sep=\"\\t\")\n'";
  for (const std::string& path : paths) command += " '" + path + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Files of the test's own: tables in directory order, in another order, and
// under the CFF version.
TEST(Containers, DirectoriesReadAsFontToolsReadsThem) {
  TempDir dir;
  std::vector<TableBytes> reversed = testing::recordFace("Oracle Two");
  std::reverse(reversed.begin(), reversed.end());
  struct Case {
    std::string path;
    std::uint32_t version;
    std::string kind;
  };
  const Case cases[] = {
      {dir.write("one.ttf", testing::sfnt(testing::listedFace("Oracle One"))), 0x00010000, "ttf"},
      {dir.write("two.ttf", testing::sfnt(reversed)), 0x00010000, "ttf"},
      {dir.write("three.otf", testing::sfnt(testing::recordFace("Oracle Three"), 0x4F54544F)), 0x4F54544F, "otf"},
  };
  std::vector<std::string> paths;
  std::string ours;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    paths.push_back(c.path);
    FontFile file = opened(c.path);
    ByteVector head = file.read(0, 16).value_or(ByteVector{});
    EXPECT_EQ(kindOf(head, c.path).kind, c.kind);
    Directory d = directoryAt(file, 0, 0, file.size());
    ASSERT_TRUE(d.ok()) << d.error->text;
    EXPECT_FALSE(d.damaged);
    EXPECT_EQ(d.version, c.version);
    for (const Table& t : d.tables) {
      ours += c.path + "\t" + t.Tag + "\t" + std::to_string(t.Offset) + "\t" + std::to_string(t.Length) + "\n";
    }
  }
  const std::string theirs = fontToolsDirectories(paths);
  ASSERT_FALSE(theirs.empty()) << "fontTools gave nothing";
  EXPECT_EQ(ours, theirs);
}

// What the installed font packages' files are, by their names.
std::optional<std::string> expectedKind(std::string_view path) {
  const std::pair<std::string_view, std::string_view> kinds[] = {
      {".ttf", "ttf"},   {".otf", "otf"},  {".ttc", "ttc"},    {".pcf.gz", "bitmap"},
      {".pfb", "type1"}, {".t1", "type1"}, {".enc.gz", ""},    {".afm", ""},
  };
  for (auto [suffix, kind] : kinds) {
    if (path.ends_with(suffix)) return std::string(kind);
  }
  return std::nullopt;
}

// Everything installed goes through the whole layer: every failure is one of
// its own texts or the system's, and no descriptor stays open.
TEST(Containers, EveryInstalledFileGivesACleanOutcome) {
  const fs::path root = "/usr/share/fonts";
  if (!fs::is_directory(root)) GTEST_SKIP() << "no fonts installed";
  const std::size_t before = openDescriptors();
  std::size_t faces = 0, files = 0;
  std::vector<std::uint8_t> head;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    SCOPED_TRACE(path);
    ++files;
    Expected<FontFile> file = openFont(path);
    if (!file) {
      EXPECT_TRUE(knownError(file.error().text)) << file.error().text;
      EXPECT_TRUE(entry.is_directory() || !entry.is_regular_file()) << file.error().text;
      continue;
    }
    ASSERT_TRUE(file->readInto(0, std::min<std::int64_t>(16, file->size()), head));
    KindOf kind = kindOf(head, path);
    if (auto want = expectedKind(path)) {
      // A ".otf" name does not promise CFF outlines: fonts-ancient-scripts
      // ships TrueType faces under it, and the contents decide.
      if (*want == "otf" && kind.kind == "ttf") want = "ttf";
      EXPECT_EQ(kind.kind.empty() ? kind.skip : kind.kind, *want);
    }
    const bool sound = !kind.kind.empty();  // the installed fonts are all sound
    std::vector<std::pair<std::int64_t, std::int64_t>> dirs;  // (directory, base)
    std::int64_t end = file->size();
    if (kind.kind == "ttf" || kind.kind == "otf") dirs.emplace_back(0, 0);
    if (kind.kind == "ttc") {
      Expected<ByteVector> count = file->read(8, 4);
      const std::int64_t n = std::min<std::int64_t>(256, u32(count.value_or(ByteVector{}), 0).value_or(0));
      Expected<ByteVector> offsets = file->read(12, 4 * n);
      if (!offsets) {
        EXPECT_TRUE(knownError(offsets.error().text)) << offsets.error().text;
      }
      for (std::int64_t i = 0; offsets && i < n; ++i) dirs.emplace_back(u32(*offsets, 4 * i).value_or(0), 0);
    }
    if (kind.kind == "dfont") {
      Expected<std::vector<Resource>> resources = dfontFaces(*file);
      if (!resources) {
        EXPECT_TRUE(knownError(resources.error().text)) << resources.error().text;
      }
      for (const Resource& r : resources.value_or(std::vector<Resource>{})) dirs.emplace_back(r.base, r.base);
    }
    for (auto [at, base] : dirs) {
      Directory d = directoryAt(*file, at, base, end);
      EXPECT_TRUE(!sound || (d.ok() && !d.damaged)) << d.error.value_or(Error{}).text;
      if (!d.ok()) {
        EXPECT_TRUE(knownError(d.error->text)) << d.error->text;
        continue;
      }
      expectDamageFlagged(d, end);
      ++faces;
    }
  }
  EXPECT_EQ(openDescriptors(), before);
  RecordProperty("files", static_cast<int>(files));
  if (faces == 0) GTEST_SKIP() << "no installed file holds a face (" << files << " entries)";
}

}  // namespace
}  // namespace quillery::fonts
