#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/system.h"
#include "fonts/scan.h"
#include "support/descriptors.h"
#include "support/font_writer.h"

namespace quillery::fonts {
namespace {

using testing::ByteVector;
using testing::NameEntry;
using testing::TempDir;

struct Names {
  std::string family, style, full, ps;
};

ByteVector font(const Names& n, std::uint16_t weight = 400) {
  std::vector<NameEntry> entries;
  auto add = [&](std::uint16_t id, const std::string& text) {
    if (!text.empty()) entries.push_back({3, 1, 0x409, id, testing::utf16(text)});
  };
  add(1, n.family);
  add(2, n.style);
  add(4, n.full);
  add(6, n.ps);
  return testing::sfnt({{"OS/2", testing::os2(weight, 0, "TEST", 0)},
                        {"head", testing::head(0)},
                        {"name", testing::nameTable(entries)}});
}

std::unordered_set<std::string> names(const Family& family) {
  std::unordered_set<std::string> out;
  for (const FaceRef& f : family.Faces) out.insert(f->PostscriptName);
  return out;
}

// The record of the face of that PostScript name, or null.
FaceRef recordOf(const Result& result, const std::string& postscript) {
  for (const Family& family : result.Families) {
    for (const FaceRef& face : family.Faces) {
      if (face->PostscriptName == postscript) return face;
    }
  }
  return nullptr;
}

const Family* find(const Result& result, const std::string& name) {
  for (const Family& f : result.Families) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

// Every field of two results, face by face.
void expectSame(const Result& a, const Result& b) {
  EXPECT_EQ(a.OS, b.OS);
  EXPECT_EQ(a.How, b.How);
  EXPECT_EQ(a.Files, b.Files);
  EXPECT_EQ(a.Skipped, b.Skipped);
  EXPECT_EQ(a.Hidden, b.Hidden);
  EXPECT_EQ(a.Unread, b.Unread);
  ASSERT_EQ(a.Families.size(), b.Families.size());
  for (std::size_t i = 0; i < a.Families.size(); ++i) {
    const Family& fa = a.Families[i];
    const Family& fb = b.Families[i];
    SCOPED_TRACE(fa.Name);
    EXPECT_EQ(fa.Name, fb.Name);
    EXPECT_EQ(fa.Key, fb.Key);
    EXPECT_EQ(fa.Origin, fb.Origin);
    EXPECT_EQ(fa.Sources, fb.Sources);
    ASSERT_EQ(fa.Faces.size(), fb.Faces.size());
    for (std::size_t j = 0; j < fa.Faces.size(); ++j) EXPECT_EQ(*fa.Faces[j], *fb.Faces[j]);
  }
}

// A Windows computer whose Windows folder is the test's folder, so faces in
// its Fonts folder get "system" or "optional" origins from the lists.
struct WindowsFixture {
  TempDir dir;
  Env env{"windows", "", {{"WINDIR", dir.path()}}};
  std::optional<OSLists> lists = OSLists{WindowsLists{{"sysfont"}, {"optfont"}}};
};

TEST(Scan, ListedNamesHideOnlySystemAndOptionalFaces) {
  WindowsFixture w;
  std::vector<std::string> paths{
      w.dir.write("Fonts/sys-r.ttf", font({"SysFont", "Regular", "SysFont Regular", "SysFont-Regular"})),
      w.dir.write("Fonts/sys-b.ttf", font({"SysFont", "Bold", "SysFont Bold", "SysFont-Bold"}, 700)),
      w.dir.write("Fonts/sys-n.ttf", font({"SysFont", "Black", "SysFont Black", ""}, 900)),
      w.dir.write("Fonts/opt.ttf", font({"OptFont", "Regular", "OptFont Regular", "OptFont-Regular"})),
      w.dir.write("own/own.ttf", font({"OwnFont", "Regular", "OwnFont Regular", "OwnFont-Regular"})),
  };
  struct Case {
    std::string name;
    std::optional<std::unordered_set<std::string>> listed;
    std::int64_t hiddenFamilies, hiddenFonts;
  } cases[] = {
      {"listed", std::unordered_set<std::string>{"SysFont-Regular"}, 2, 2},
      {"absent", std::nullopt, 0, 0},
      {"empty", std::unordered_set<std::string>{}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Scan("coretext", paths, c.listed, w.lists, w.env);
    EXPECT_EQ(r.OS, "windows");
    EXPECT_EQ(r.How, "coretext");
    EXPECT_EQ(r.Files, 5);
    EXPECT_EQ(r.Hidden, (Hidden{c.hiddenFamilies, c.hiddenFonts}));
    const Family* sys = find(r, "SysFont");
    const Family* own = find(r, "OwnFont");
    ASSERT_NE(sys, nullptr);
    ASSERT_NE(own, nullptr);  // own faces stay whether listed or not
    EXPECT_EQ(own->Faces[0]->Origin, "own");
    EXPECT_EQ(own->Faces[0]->Source, "Another folder");
    EXPECT_EQ(sys->Origin, "system");
    EXPECT_EQ(sys->Faces[0]->Source, "Windows");
    EXPECT_EQ(sys->Faces[0]->Path, paths[0]);
    if (c.hiddenFamilies != 0) {
      // A face without a PostScript name cannot be checked against the list.
      EXPECT_EQ(names(*sys), (std::unordered_set<std::string>{"SysFont-Regular", ""}));
      EXPECT_EQ(find(r, "OptFont"), nullptr);
    } else {
      EXPECT_EQ(sys->Faces.size(), 3u);
      ASSERT_NE(find(r, "OptFont"), nullptr);
      EXPECT_EQ(find(r, "OptFont")->Origin, "optional");
    }
  }
}

TEST(Scan, DotNamesAreHiddenAndCountedByNameOnce) {
  TempDir dir;
  Env env{"linux", "/home/nobody", {}};
  std::string dup = dir.write("a/ui.ttf", font({".Hidden UI", "Regular", ".Hidden UI", ".HiddenUI-Regular"}));
  std::string bare = dir.write("a/bare.ttf", font({".hidden ui ", "Bold", "", ""}, 700));
  ByteVector twoFaces = testing::collection({
      {{"name", testing::nameTable({{3, 1, 0x409, 1, testing::utf16("Shown")},
                                    {3, 1, 0x409, 6, testing::utf16("Shown-Regular")}})}},
      {{"name", testing::nameTable({{3, 1, 0x409, 16, testing::utf16(".Hidden UI")}})}},
  });
  std::string ttc = dir.write("a/pair.ttc", twoFaces);
  std::string copy = dir.write("b/ui.ttf", font({".Hidden UI", "Regular", ".Hidden UI", ".HiddenUI-Regular"}));
  std::string byFull = dir.write("b/full.ttf", font({"", "", ".Full Only", ""}));

  Result r = Scan("folders", {dup, bare, ttc, copy, byFull}, std::nullopt, std::nullopt, env);
  // One key for four hidden faces with three distinct names (".HiddenUI-Regular"
  // twice, and each nameless face by its path and index), one for ".Full Only".
  EXPECT_EQ(r.Hidden, (Hidden{2, 4}));
  ASSERT_EQ(r.Families.size(), 1u);
  EXPECT_EQ(r.Families[0].Name, "Shown");
  EXPECT_EQ(r.Families[0].Faces[0]->Index, 0);
  EXPECT_EQ(r.Families[0].Faces[0]->Origin, "own");

  // Nameless faces are told apart by path and index, so a file listed twice
  // counts once.
  Result again = Scan("folders", {bare, bare, ttc}, std::nullopt, std::nullopt, env);
  EXPECT_EQ(again.Hidden, (Hidden{1, 2}));
  EXPECT_EQ(again.Files, 3);
}

TEST(Scan, SkippedAndNotFonts) {
  TempDir dir;
  Env env{"linux", "", {}};
  ByteVector woff = testing::bytesOf("wOFF");
  woff.resize(64, 0);
  ByteVector noNames = testing::sfnt({{"head", testing::head(0)}});
  std::vector<std::string> paths{
      dir.write("a.woff", woff),
      dir.write("text.ttf", testing::bytesOf("this is not a font file at all")),
      dir.write("short.ttf", testing::bytesOf("0123456789a")),
      dir.write("nameless.ttf", noNames),
      dir.write("good.ttf", font({"Good", "Regular", "Good Regular", "Good-Regular"})),
      dir.path() + "/missing.ttf",
  };
  Result r = Scan("folders", paths, std::nullopt, std::nullopt, env);
  EXPECT_EQ(r.Skipped, (std::vector<Skipped>{{paths[0], "woff"}, {paths[3], "unreadable"}}));
  EXPECT_EQ(r.Files, 6);
  ASSERT_EQ(r.Families.size(), 1u);
  EXPECT_EQ(r.Families[0].Name, "Good");
  EXPECT_EQ(r.Hidden, (Hidden{0, 0}));

  Result none = Scan("folders", {}, std::nullopt, std::nullopt, env);
  EXPECT_TRUE(none.Families.empty());
  EXPECT_EQ(none.Files, 0);
}

// A folder of fonts, failures and odd files of every kind, each listed
// several times.
std::vector<std::string> mixedPaths(const TempDir& dir) {
  std::vector<std::string> one;
  for (int i = 0; i < 40; ++i) {
    std::string n = std::to_string(i);
    one.push_back(dir.write("f/" + n + ".ttf", font({"Fam" + std::to_string(i % 7), "W" + n, "Full " + n,
                                                     i % 5 == 0 ? "" : "Ps-" + std::to_string(i % 11)},
                                                    static_cast<std::uint16_t>(100 + 100 * (i % 9)))));
    if (i % 4 == 0) one.push_back(dir.write("f/" + n + ".woff", testing::bytesOf("wOF2............")));
    if (i % 6 == 0) one.push_back(dir.write("f/" + n + ".bin", testing::bytesOf("garbage garbage!")));
    if (i % 9 == 0) one.push_back(dir.path() + "/gone/" + n + ".ttf");
  }
  one.push_back(dir.write(".hidden/x.ttf", font({".Sys", "Regular", "", ""})));
  one.push_back(dir.write("bad\xff\xfe name.ttf", font({"B\u00e4d P\u00e4th", "Regular", "", "Bad-R"})));
  std::vector<std::string> paths;
  for (int round = 0; round < 8; ++round) paths.insert(paths.end(), one.begin(), one.end());
  return paths;
}

TEST(Scan, ParallelEqualsSequentialOnFixtures) {
  TempDir dir;
  std::vector<std::string> paths = mixedPaths(dir);
  auto listed = std::optional<std::unordered_set<std::string>>{{"Ps-1", "Ps-2"}};
  Env env{"linux", dir.path(), {}};
  Result sequential = Scan("folders", paths, listed, std::nullopt, env, ScanOptions{1});
  ASSERT_FALSE(sequential.Families.empty());
  ASSERT_FALSE(sequential.Skipped.empty());
  EXPECT_EQ(sequential.Hidden.Fonts, 1);
  for (unsigned threads : {0u, 2u, 7u, 64u}) {
    SCOPED_TRACE(threads);
    expectSame(Scan("folders", paths, listed, std::nullopt, env, ScanOptions{threads}), sequential);
  }
}

TEST(Scan, ParallelEqualsSequentialOnTheSystemFonts) {
  std::vector<std::string> paths;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/fonts", error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    paths.push_back(it->path().string());  // folders too: they are not fonts and must vanish
  }
  if (paths.empty()) GTEST_SKIP() << "no fonts under /usr/share/fonts";
  std::sort(paths.begin(), paths.end());
  Env env{"linux", "/root", {}};
  if (std::none_of(paths.begin(), paths.end(), [](const std::string& path) { return !ReadFont(path).faces.empty(); })) {
    GTEST_SKIP() << "no face in the files under /usr/share/fonts";
  }
  Result sequential = Scan("folders", paths, std::nullopt, std::nullopt, env, ScanOptions{1});
  EXPECT_FALSE(sequential.Families.empty());
  for (const Family& family : sequential.Families) EXPECT_EQ(family.Origin, "system") << family.Name;
  expectSame(Scan("folders", paths, std::nullopt, std::nullopt, env), sequential);
  expectSame(Scan("folders", paths, std::nullopt, std::nullopt, env, ScanOptions{3}), sequential);
}

// More paths than the readers' window holds, so that its slots are filled
// again and again: the same result as one thread's.
TEST(Scan, ParallelEqualsSequentialPastTheReadersWindow) {
  TempDir dir;
  const std::vector<std::string> some = mixedPaths(dir);
  std::vector<std::string> paths;
  while (paths.size() < 3000) paths.insert(paths.end(), some.begin(), some.end());
  Env env{"linux", dir.path(), {}};
  const Result sequential = Scan("folders", paths, std::nullopt, std::nullopt, env, ScanOptions{1});
  ASSERT_FALSE(sequential.Skipped.empty());
  expectSame(Scan("folders", paths, std::nullopt, std::nullopt, env, ScanOptions{2}), sequential);
}

// Paths handed in early are read before the list is whole; the result is
// the one-thread scan of the final list, which may lack some of them and
// hold others, each file read once.
TEST(Scanner, ReadsPathsAsTheyComeAndGivesTheFinalListsResult) {
  TempDir dir;
  std::vector<std::string> all = mixedPaths(dir);
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  const std::vector<std::string> early(all.rbegin(), all.rbegin() + static_cast<std::ptrdiff_t>(all.size() / 2));
  const std::vector<std::string> final(all.begin(), all.end() - 1);  // lacks one path handed in early
  ASSERT_EQ(early.front(), all.back());
  Env env{"linux", dir.path(), {}};

  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, int> reads;
  ScanOptions options;
  options.threads = 3;
  options.read = [&](const std::string& path) {
    {
      std::lock_guard lock(mu);
      ++reads[path];
    }
    changed.notify_all();
    return ReadFont(path);
  };
  Scanner scanner(std::nullopt, env, options);
  scanner.read(early);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return reads.size() == early.size(); }))
        << "only " << reads.size() << " of " << early.size() << " paths read before the list was whole";
  }
  scanner.read(early);  // repeats are passed over
  const Result got = scanner.finish("fontconfig", final, std::nullopt);
  expectSame(got, Scan("fontconfig", final, std::nullopt, std::nullopt, env, ScanOptions{1}));
  EXPECT_EQ(reads.size(), all.size());
  for (const auto& [path, count] : reads) EXPECT_EQ(count, 1) << path;
}

// Reads counted by path, from any thread.
class CountedReads {
 public:
  std::function<FontRead(const std::string&)> reader() {
    return [this](const std::string& path) {
      {
        std::lock_guard lock(mu_);
        ++reads_[path];
      }
      return ReadFont(path);
    };
  }
  std::map<std::string, int> take() {
    std::lock_guard lock(mu_);
    return std::exchange(reads_, {});
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> reads_;
};

// Far more paths handed in early than the readers read before the list is
// whole (two readers read 1,024): the rest are read after it, each once, and
// the result is still the one-thread scan of the final list.
TEST(Scanner, PathsBeyondWhatIsReadEarlyAreReadWithTheList) {
  TempDir dir;
  const testing::ByteVector face = testing::sfnt(testing::recordFace("Early Many"));
  std::vector<std::string> all;
  for (int i = 0; i < 1500; ++i) all.push_back(dir.write("f/" + std::to_string(i) + ".ttf", face));
  std::sort(all.begin(), all.end());
  const std::vector<std::string> early(all.rbegin(), all.rend());
  Env env{"linux", dir.path(), {}};
  CountedReads counted;
  ScanOptions options;
  options.threads = 2;
  options.read = counted.reader();
  Scanner scanner(std::nullopt, env, options);
  scanner.read(early);
  const Result got = scanner.finish("fontconfig", all, std::nullopt);
  expectSame(got, Scan("fontconfig", all, std::nullopt, std::nullopt, env, ScanOptions{1}));
  const std::map<std::string, int> reads = counted.take();
  EXPECT_EQ(reads.size(), all.size());
  for (const auto& [path, count] : reads) EXPECT_EQ(count, 1) << path;
}

void setModified(const std::string& path, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Far later than any file's times: no file counts as changed while the last
// scan ran, so only a changed status has a file read again.
constexpr std::int64_t kLongAfter = std::int64_t{4'000'000'000} * 1'000'000'000;

// Three readers, with `memory` for the last scan's files and `reads`
// counting what is read.
ScanOptions rescanOptions(ScanMemory& memory, CountedReads& reads) {
  ScanOptions options;
  options.threads = 3;
  options.memory = &memory;
  options.started = kLongAfter;
  options.read = reads.reader();
  return options;
}

// A rescan that takes the unchanged files from the last one gives exactly
// what a full scan gives, after every kind of change, and reads only the
// files whose status changed.
TEST(ScanMemory, ARescanGivesWhatAFullScanGives) {
  TempDir dir;
  Env env{"linux", dir.path(), {}};
  std::vector<std::string> files;
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    files.push_back(dir.write("f/" + n + ".ttf", font({"Fam" + std::to_string(i % 4), "W" + n, "Full " + n, "Ps-" + n},
                                                      static_cast<std::uint16_t>(100 * (1 + i % 9)))));
  }
  files.push_back(dir.write("f/w.woff", testing::bytesOf("wOF2............")));
  files.push_back(dir.write("f/dup.ttf", font({"Fam0", "W0", "Full 0", "Ps-0"})));  // a repeat of 0.ttf's face
  for (const std::string& file : files) setModified(file, 1'600'000'000);
  auto listOf = [&] {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() + "/f")) {
      paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };

  ScanMemory memory;
  CountedReads reads;
  ScanOptions options = rescanOptions(memory, reads);
  const std::vector<std::string> first = listOf();
  expectSame(Scan("folders", first, std::nullopt, std::nullopt, env, options),
             Scan("folders", first, std::nullopt, std::nullopt, env, ScanOptions{1}));
  EXPECT_EQ(reads.take().size(), first.size());
  EXPECT_EQ(memory.files(), first.size());

  // Nothing changed: nothing read, and the result is the last one, face
  // records and all.
  const Result before = Scan("folders", first, std::nullopt, std::nullopt, env, options);
  expectSame(before, Scan("folders", first, std::nullopt, std::nullopt, env, ScanOptions{1}));
  EXPECT_TRUE(reads.take().empty());
  const Result again = Scan("folders", first, std::nullopt, std::nullopt, env, options);
  EXPECT_TRUE(reads.take().empty());
  ASSERT_EQ(again.Families.size(), before.Families.size());
  for (std::size_t i = 0; i < again.Families.size(); ++i) EXPECT_EQ(again.Families[i].Faces, before.Families[i].Faces);
  // The same files in another order, or under another name of the list's
  // source, give that list's result (the first of two files of one face is
  // the one kept).
  const std::vector<std::string> reversed(first.rbegin(), first.rend());
  expectSame(Scan("folders", reversed, std::nullopt, std::nullopt, env, options),
             Scan("folders", reversed, std::nullopt, std::nullopt, env, ScanOptions{1}));
  const Result otherHow = Scan("fontconfig", first, std::nullopt, std::nullopt, env, options);
  expectSame(otherHow, Scan("fontconfig", first, std::nullopt, std::nullopt, env, ScanOptions{1}));
  EXPECT_TRUE(reads.take().empty());

  const std::string d = dir.path() + "/f/";
  const std::string added = dir.write("f/new.ttf", font({"Added", "Regular", "", "Added-R"}));
  std::filesystem::remove(d + "1.ttf");
  // In place: the same size, other bytes, a new modification time.
  const ByteVector other = font({"Fam9", "W2", "Full 2", "Ps-2"}, 300);
  ASSERT_EQ(other.size(), std::filesystem::file_size(d + "2.ttf"));
  {
    std::fstream rewrite(d + "2.ttf", std::ios::in | std::ios::out | std::ios::binary);
    rewrite.write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
  }
  setModified(d + "2.ttf", 1'600'000'100);
  std::filesystem::rename(d + "3.ttf", d + "renamed.ttf");
  std::filesystem::rename(d + "4.ttf", d + "5.ttf");  // over another file
  setModified(d + "6.ttf", 1'600'000'200);            // touched only
  std::filesystem::remove(d + "dup.ttf");             // 0.ttf's face no longer has a twin

  const std::vector<std::string> second = listOf();
  const Result rescan = Scan("folders", second, std::nullopt, std::nullopt, env, options);
  expectSame(rescan, Scan("folders", second, std::nullopt, std::nullopt, env, ScanOptions{1}));
  ASSERT_NE(find(rescan, "Fam9"), nullptr);
  std::set<std::string> read;
  for (const auto& [path, count] : reads.take()) read.insert(path);
  EXPECT_EQ(read, (std::set<std::string>{added, d + "2.ttf", d + "renamed.ttf", d + "5.ttf", d + "6.ttf"}));
  EXPECT_EQ(memory.files(), second.size());
  // The file only touched, read again, keeps its record of before; the one
  // rewritten has a record of its own.
  EXPECT_EQ(recordOf(rescan, "Ps-6"), recordOf(otherHow, "Ps-6"));
  ASSERT_NE(recordOf(rescan, "Ps-2"), nullptr);
  EXPECT_NE(recordOf(rescan, "Ps-2"), recordOf(otherHow, "Ps-2"));

  // Again with nothing changed, a path listed twice: nothing read.
  std::vector<std::string> third = second;
  third.push_back(d + "0.ttf");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    expectSame(Scan("folders", third, std::nullopt, std::nullopt, env, options),
               Scan("folders", third, std::nullopt, std::nullopt, env, ScanOptions{1}));
    EXPECT_TRUE(reads.take().empty());
    EXPECT_EQ(memory.files(), second.size());
  }
}

// A scan stopped before its files were read leaves them unread in the
// memory: the next scan reads them again and gives the full result, over a
// list that names each file several times too.
TEST(ScanMemory, AStoppedScanLeavesItsFilesToBeReadAgain) {
  TempDir dir;
  Env env{"linux", dir.path(), {}};
  const std::vector<std::string> paths = mixedPaths(dir);
  ScanMemory memory;
  CountedReads reads;
  ScanOptions options = rescanOptions(memory, reads);
  const Result full = Scan("folders", paths, std::nullopt, std::nullopt, env, ScanOptions{1});
  expectSame(Scan("folders", paths, std::nullopt, std::nullopt, env, options), full);
  const std::size_t files = reads.take().size();

  StopSource stop;
  stop.request_stop();
  ScanOptions stopped = options;
  stopped.stop = stop.get_token();
  EXPECT_GT(Scan("folders", paths, std::nullopt, std::nullopt, env, stopped).Unread, 0);
  EXPECT_TRUE(reads.take().empty());
  expectSame(Scan("folders", paths, std::nullopt, std::nullopt, env, options), full);
  EXPECT_EQ(reads.take().size(), files);
  expectSame(Scan("folders", paths, std::nullopt, std::nullopt, env, options), full);
  EXPECT_TRUE(reads.take().empty());
}

// A file whose times are not older than the last scan's start may have
// changed after it was read with its status unchanged (within one tick of
// the file system's clock): it is read again. A memory made for another
// home folder is not used.
TEST(ScanMemory, FilesChangingWhileTheLastScanRanAreReadAgain) {
  TempDir dir;
  Env env{"linux", dir.path(), {}};
  const std::string path = dir.write("a.ttf", font({"A", "Regular", "", "A-R"}));
  setModified(path, 4'000'000'000);  // modified "later" than its change time
  FileStamp stamp;
  ASSERT_TRUE(fileStamp(path, stamp));
  ASSERT_LT(stamp.changed, stamp.modified);
  struct Case {
    const char* name;
    std::int64_t started;
    Env rescanEnv;
    bool readAgain;
  };
  const Case cases[] = {
      {"both times older", stamp.modified + 1, env, false},
      {"changed then", stamp.changed, env, true},
      {"modified then", stamp.modified, env, true},
      {"another home", stamp.modified + 1, Env{"linux", dir.path() + "/other", {}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanMemory memory;
    CountedReads reads;
    ScanOptions options;
    options.memory = &memory;
    options.started = c.started;
    options.read = reads.reader();
    (void)Scan("folders", {path}, std::nullopt, std::nullopt, env, options);
    ASSERT_EQ(reads.take().size(), 1u);
    const Result again = Scan("folders", {path}, std::nullopt, std::nullopt, c.rescanEnv, options);
    EXPECT_EQ(reads.take().size(), c.readAgain ? 1u : 0u);
    expectSame(again, Scan("folders", {path}, std::nullopt, std::nullopt, c.rescanEnv, ScanOptions{1}));
  }
}

// A stop asked for during a scan leaves the files not read yet unread, so
// that the result cannot pass for a catalogue, and ends it without reading
// them, in one thread or several.
TEST(Scan, AStopLeavesTheRestUnread) {
  TempDir dir;
  const std::vector<std::string> paths = mixedPaths(dir);
  Env env{"linux", dir.path(), {}};
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    StopSource stop;
    std::atomic<int> reads{0};
    ScanOptions options;
    options.threads = threads;
    options.stop = stop.get_token();
    options.read = [&](const std::string& path) {
      if (++reads == 10) stop.request_stop();
      return ReadFont(path);
    };
    const Result got = Scan("folders", paths, std::nullopt, std::nullopt, env, options);
    EXPECT_GT(got.Unread, 0);
    EXPECT_LT(reads.load(), static_cast<int>(paths.size()));
  }
}

#if defined(__linux__)
// A background scan's readers run under the idle policy, so that a server's
// threads beside them get a core as soon as they wake; the thread that asked
// for the scan keeps its own policy, and the result is the same.
TEST(Scan, BackgroundReadersGiveWayAndTheCallerKeepsItsPolicy) {
  TempDir dir;
  const std::vector<std::string> paths = mixedPaths(dir);
  Env env{"linux", dir.path(), {}};
  const int callerPolicy = sched_getscheduler(0);
  std::mutex mu;
  std::set<int> policies;
  ScanOptions options;
  options.threads = 3;
  options.background = true;
  options.read = [&](const std::string& path) {
    {
      std::lock_guard lock(mu);
      policies.insert(sched_getscheduler(0));
    }
    return ReadFont(path);
  };
  const Result background = Scan("folders", paths, std::nullopt, std::nullopt, env, options);
  EXPECT_EQ(policies, std::set<int>{SCHED_IDLE});
  EXPECT_EQ(sched_getscheduler(0), callerPolicy);
  expectSame(background, Scan("folders", paths, std::nullopt, std::nullopt, env, ScanOptions{1}));
}
#endif

// A file whose reading fails (here: the reader throws std::bad_alloc, as it
// does under a memory limit) is skipped as unreadable, and the scan goes on,
// in one thread or many.
TEST(Scan, AFileWhoseReadingFailsIsSkipped) {
  TempDir dir;
  std::vector<std::string> paths = mixedPaths(dir);
  const std::string failing = dir.write("failing.ttf", font({"Failing", "Regular", "", "Failing-R"}));
  paths.insert(paths.begin() + static_cast<std::ptrdiff_t>(paths.size() / 2), failing);
  Env env{"linux", dir.path(), {}};
  ASSERT_NE(find(Scan("folders", paths, std::nullopt, std::nullopt, env), "Failing"), nullptr);

  // What the scan makes of a file that ReadFont calls unreadable.
  ScanOptions unreadable;
  unreadable.threads = 1;
  unreadable.read = [&](const std::string& path) {
    if (path != failing) return ReadFont(path);
    FontRead read;
    read.recognised = true;
    read.reason = "unreadable";
    return read;
  };
  const Result expected = Scan("folders", paths, std::nullopt, std::nullopt, env, unreadable);
  EXPECT_EQ(find(expected, "Failing"), nullptr);

  ScanOptions options;
  options.read = [&](const std::string& path) {
    if (path == failing) throw std::bad_alloc();
    return ReadFont(path);
  };
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    options.threads = threads;
    expectSame(Scan("folders", paths, std::nullopt, std::nullopt, env, options), expected);
  }
}

// Short of descriptors (as under ulimit -n 16) the scan loses no file: its
// readers are fitted to the descriptors there are.
TEST(Scan, ALowDescriptorLimitLosesNothing) {
  TempDir dir;
  const std::vector<std::string> paths = mixedPaths(dir);
  Env env{"linux", dir.path(), {}};
  const Result expected = Scan("folders", paths, std::nullopt, std::nullopt, env, ScanOptions{1});
  for (std::size_t spare : {1u, 4u}) {
    SCOPED_TRACE(spare);
    Result got;
    {
      testing::ScarceDescriptors scarce(spare);
      got = Scan("folders", paths, std::nullopt, std::nullopt, env, ScanOptions{8});
    }
    expectSame(got, expected);
  }
}

// With no descriptor to be had, no file can be opened: each counts as
// unread, none as skipped or as no font, so that the result cannot pass for
// a computer without fonts.
TEST(Scan, FilesNotOpenedForWantOfDescriptorsAreUnreadNeitherSkippedNorDropped) {
  TempDir dir;
  Env env{"linux", dir.path(), {}};
  const std::vector<std::string> paths{dir.write("a.ttf", font({"A", "Regular", "", "A-R"})),
                                       dir.write("b.woff", testing::bytesOf("wOF2............"))};
  Result scarce;
  {
    testing::ScarceDescriptors none(0);
    scarce = Scan("folders", paths, std::nullopt, std::nullopt, env);
  }
  EXPECT_EQ(scarce.Unread, 2);
  EXPECT_TRUE(scarce.Skipped.empty());
  EXPECT_TRUE(scarce.Families.empty());

  const Result plenty = Scan("folders", paths, std::nullopt, std::nullopt, env);
  EXPECT_EQ(plenty.Unread, 0);
  EXPECT_EQ(plenty.Skipped, (std::vector<Skipped>{{paths[1], "woff"}}));
  EXPECT_NE(find(plenty, "A"), nullptr);
}

TEST(Scan, OddFilesNeitherFailNorHang) {
  TempDir dir;
  std::string good = dir.write("good.ttf", font({"Good", "Regular", "", "Good-R"}));
  std::string locked = dir.write("locked.ttf", font({"Locked", "Regular", "", "Locked-R"}));
  ::chmod(locked.c_str(), 0);  // unreadable unless the tests run as root
  std::string fifo = dir.path() + "/pipe.ttf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string loopA = dir.path() + "/loop-a.ttf";
  std::string loopB = dir.path() + "/loop-b.ttf";
  std::filesystem::create_symlink(loopB, loopA);
  std::filesystem::create_symlink(loopA, loopB);
  std::string dangling = dir.path() + "/dangling.ttf";
  std::filesystem::create_symlink(dir.path() + "/nowhere.ttf", dangling);
  std::string link = dir.path() + "/link.ttf";
  std::filesystem::create_symlink(good, link);
  std::vector<std::string> paths{fifo, loopA, dangling, dir.path(), "", "relative/none.ttf", locked, link, good,
                                 dir.path() + "/\xc3\x28.ttf"};

  Env env{"macos", dir.path(), {}};
  Result r = Scan("folders", paths, std::nullopt, std::nullopt, env, ScanOptions{1});
  EXPECT_TRUE(r.Skipped.empty());
  const Family* g = find(r, "Good");
  ASSERT_NE(g, nullptr);
  // The link and its target are one face; the first path met stays.
  ASSERT_EQ(g->Faces.size(), 1u);
  EXPECT_EQ(g->Faces[0]->Path, link);
  EXPECT_EQ(g->Faces[0]->Source, "Another folder of yours");
  EXPECT_EQ(r.Families.size(), ::geteuid() == 0 ? 2u : 1u);
  expectSame(Scan("folders", paths, std::nullopt, std::nullopt, env, ScanOptions{4}), r);
}

}  // namespace
}  // namespace quillery::fonts
