#include "fonts/families.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "base/text.h"

namespace quillery::fonts {
namespace {

Face face(std::string family, std::string style, std::string ps, std::int64_t weight = 400, bool italic = false,
          std::string origin = "own", std::string source = "Installed by you") {
  Face f;
  f.Path = "/fonts/" + family + "-" + style;
  f.Family = std::move(family);
  f.Style = std::move(style);
  f.PostscriptName = std::move(ps);
  f.Weight = weight;
  f.Italic = italic;
  f.Origin = std::move(origin);
  f.Source = std::move(source);
  return f;
}

std::vector<FaceRef> refs(const std::vector<Face>& faces) {
  std::vector<FaceRef> out;
  for (const Face& f : faces) out.push_back(std::make_shared<const Face>(f));
  return out;
}

std::vector<std::string> names(const std::vector<Family>& families) {
  std::vector<std::string> out;
  for (const Family& f : families) out.push_back(f.Name);
  return out;
}

std::vector<std::string> styles(const Family& family) {
  std::vector<std::string> out;
  for (const FaceRef& f : family.Faces) out.push_back(f->Style);
  return out;
}

TEST(FamilyKey, TrimsUnicodeWhiteSpaceAndLowerCases) {
  struct Case {
    std::string name, key;
  } cases[] = {
      {"Helvetica Neue", "helvetica neue"},
      {" \t Foo Bar \r\n", "foo bar"},
      {"\u00a0\u3000\u2009Ärger Grotesk\u0085\u202f", "ärger grotesk"},
      {"ÉCOLE ΣΟΦΙΑ", "école σοφια"},
      {"   ", ""},
      {"", ""},
      {"A\u00a0B", "a\u00a0b"},  // only the ends are trimmed
      {"\xff" "Bad", "\ufffdbad"},
      {"\ufeffBOM", "\ufeffbom"},  // U+FEFF is not white space
      {"ISTANBUL", "istanbul"},    // root locale, never a dotless i
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FamilyKey(c.name), c.key);
  }
}

TEST(OSFontKey, MatchesTheSitesListForm) {
  struct Case {
    std::string name, key;
  } cases[] = {
      {"Times New Roman", "timesnewroman"},
      {"Segoe UI", "segoeui"},
      {"\uff33\uff45\uff47\uff4f\uff45 \uff35\uff29", "segoeui"},  // full-width letters
      {"\ufb01ne Sans", "finesans"},                              // the ligature fi
      {"Cafe\u0301 Script", "caféscript"},                        // composed by NFKC
      {"Noto Sans CJK JP-Bold_2", "notosanscjkjpbold2"},
      {"\u00abQuote\u00bb \u00b7 \u00bf", "quote"},  // U+0080 to U+00BF dropped
      {"\u00c0 la carte", "àlacarte"},
      {"\u5fae\u8f6f\u96c5\u9ed1", "\u5fae\u8f6f\u96c5\u9ed1"},
      {"\U0001d400BC", "abc"},  // mathematical bold A is an A under NFKC
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OSFontKey(c.name), c.key);
  }
}

TEST(IsHidden, OnlyALeadingDot) {
  EXPECT_TRUE(IsHidden(".SF NS"));
  EXPECT_TRUE(IsHidden("."));
  EXPECT_FALSE(IsHidden(""));
  EXPECT_FALSE(IsHidden(" .SF"));
  EXPECT_FALSE(IsHidden("SF.Pro"));
}

TEST(DisplayName, FamilyThenFullNameThenPostscriptName) {
  Face f;
  f.PostscriptName = "Ps";
  EXPECT_EQ(displayName(f), "Ps");
  f.FullName = "Full";
  EXPECT_EQ(displayName(f), "Full");
  f.Family = "Fam";
  EXPECT_EQ(displayName(f), "Fam");
}

TEST(FamiliesOf, GroupsByKeyNamedAsTheFirstFaceAndSortsWithoutCase) {
  Face byFullName;
  byFullName.FullName = "Banana";
  byFullName.Style = "Bold";
  auto families = FamiliesOf(refs({face("Zapf", "Regular", "Zapf"), face(" apple ", "Regular", "apple-R"),
                                   byFullName, face("APPLE", "Bold", "APPLE-B", 700),
                                   face("apple", "Italic", "apple-I", 400, true)}));
  ASSERT_EQ(names(families), (std::vector<std::string>{" apple ", "Banana", "Zapf"}));
  EXPECT_EQ(families[0].Key, "apple");
  EXPECT_EQ(styles(families[0]), (std::vector<std::string>{"Regular", "Italic", "Bold"}));
  EXPECT_EQ(families[1].Key, "banana");
}

TEST(FamiliesOf, OrdersFacesByWeightItalicThenStyleBytes) {
  auto families = FamiliesOf(refs({face("F", "Black", "F-K", 900), face("F", "Bold", "F-B", 700),
                                   face("F", "Italic", "F-I", 400, true), face("F", "Regular", "F-R"),
                                   face("F", "Book", "F-Bk"), face("F", "book", "F-bk"),
                                   face("F", "Thin Italic", "F-TI", 100, true)}));
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(styles(families[0]),
            (std::vector<std::string>{"Thin Italic", "Book", "Regular", "book", "Italic", "Bold", "Black"}));
}

TEST(FamiliesOf, RepeatedFacesKeepTheBetterOriginAndItsSource) {
  // The system copy is met first; the own copy of the same PostScript name wins.
  auto families = FamiliesOf(refs({face("Hel", "Regular", "Hel-R", 400, false, "system", "macOS"),
                                   face("Hel", "Bold", "Hel-B", 700, false, "system", "macOS"),
                                   face("Hel", "Regular", "Hel-R", 400, false, "own", "Installed for all users")}));
  ASSERT_EQ(families.size(), 1u);
  const Family& f = families[0];
  ASSERT_EQ(f.Faces.size(), 2u);
  EXPECT_EQ(f.Faces[0]->Origin, "own");
  EXPECT_EQ(f.Origin, "own");
  EXPECT_EQ(f.Sources, (std::vector<std::string>{"Installed for all users", "macOS"}));

  // Equal origins: the first met stays. Identity falls back to the full name,
  // then the style, and is compared with case.
  Face a = face("G", "Regular", "");
  a.FullName = "G Regular";
  a.Path = "/first";
  Face b = a;
  b.Path = "/second";
  Face c = face("G", "Bold", "", 700);
  Face d = c;
  d.Path = "/other";
  auto g = FamiliesOf(refs({a, b, c, d, face("G", "Black", "g-k", 900), face("G", "Black", "G-K", 900)}));
  ASSERT_EQ(g.size(), 1u);
  ASSERT_EQ(g[0].Faces.size(), 4u);
  EXPECT_EQ(g[0].Faces[0]->Path, "/first");
  EXPECT_EQ(g[0].Faces[1]->Path, c.Path);
}

TEST(FamiliesOf, FamilyOriginIsTheBestPresentOrEmpty) {
  auto families = FamiliesOf(refs({face("W", "Regular", "W-R", 400, false, "", "Windows Fonts folder"),
                                   face("W", "Bold", "W-B", 700, false, "", "Windows Fonts folder"),
                                   face("X", "Regular", "X-R", 400, false, "", "Windows Fonts folder"),
                                   face("X", "Bold", "X-B", 700, false, "optional", "Windows, optional")}));
  ASSERT_EQ(families.size(), 2u);
  EXPECT_EQ(families[0].Origin, "");
  EXPECT_EQ(families[0].Sources, (std::vector<std::string>{"Windows Fonts folder"}));
  EXPECT_EQ(families[1].Origin, "optional");
  // Repeats of one source are listed once, in display order.
  EXPECT_EQ(families[1].Sources, (std::vector<std::string>{"Windows Fonts folder", "Windows, optional"}));
  EXPECT_TRUE(FamiliesOf({}).empty());
}

// FamiliesOf written as plainly as the rules read, to check the one-pass
// grouping against on random faces.
std::vector<Family> plainFamilies(const std::vector<FaceRef>& faces) {
  std::vector<Family> families;
  std::map<std::string, std::size_t> byKey;
  for (const FaceRef& f : faces) {
    std::string key = FamilyKey(displayName(*f));
    auto [it, fresh] = byKey.try_emplace(key, families.size());
    if (fresh) families.push_back(Family{displayName(*f), key, "", {}, {}});
    families[it->second].Faces.push_back(f);
  }
  for (Family& family : families) {
    std::vector<FaceRef> sorted = family.Faces;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const FaceRef& a, const FaceRef& b) { return rankOf(a->Origin) < rankOf(b->Origin); });
    std::vector<FaceRef> kept;
    std::set<std::string> seen;
    for (const FaceRef& f : sorted) {
      const std::string& id = !f->PostscriptName.empty() ? f->PostscriptName
                              : !f->FullName.empty()     ? f->FullName
                                                         : f->Style;
      if (seen.insert(id).second) kept.push_back(f);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const FaceRef& a, const FaceRef& b) {
      auto ka = a->Weight * 2 + a->Italic, kb = b->Weight * 2 + b->Italic;
      return ka != kb ? ka < kb : a->Style < b->Style;
    });
    for (const char* origin : {"own", "optional", "system"}) {
      if (family.Origin.empty() &&
          std::any_of(kept.begin(), kept.end(), [&](const FaceRef& f) { return f->Origin == origin; })) {
        family.Origin = origin;
      }
    }
    for (const FaceRef& f : kept) {
      if (std::find(family.Sources.begin(), family.Sources.end(), f->Source) == family.Sources.end()) {
        family.Sources.push_back(f->Source);
      }
    }
    family.Faces = kept;
  }
  std::stable_sort(families.begin(), families.end(), [](const Family& a, const Family& b) {
    return unicodeLower(a.Name) < unicodeLower(b.Name);
  });
  return families;
}

TEST(FamiliesOf, AgreesWithThePlainRulesOnRandomFaces) {
  std::mt19937 random(20240611);
  auto pick = [&](std::initializer_list<const char*> from) {
    return std::string(*(from.begin() + random() % from.size()));
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<FaceRef> faces;
    int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      Face f;
      f.Path = "/f/" + std::to_string(i);
      f.Family = pick({"A", "a", " A", "B", "", "Ä", "ä"});
      f.FullName = pick({"", "A Full", "B Full"});
      f.PostscriptName = pick({"", "", "P1", "P2", "p1"});
      if (f.Family.empty() && f.FullName.empty() && f.PostscriptName.empty()) f.PostscriptName = "P3";
      f.Style = pick({"", "Regular", "Bold", "Book"});
      f.Weight = static_cast<std::int64_t>(100 * (1 + random() % 9));
      f.Italic = random() % 2 == 0;
      f.Origin = pick({"own", "optional", "system", "", "other"});
      f.Source = pick({"S1", "S2", "S3"});
      faces.push_back(std::make_shared<const Face>(std::move(f)));
    }
    auto got = FamiliesOf(faces);
    auto want = plainFamilies(faces);
    SCOPED_TRACE(round);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Name, want[i].Name);
      EXPECT_EQ(got[i].Key, want[i].Key);
      EXPECT_EQ(got[i].Origin, want[i].Origin);
      EXPECT_EQ(got[i].Sources, want[i].Sources);
      EXPECT_EQ(got[i].Faces, want[i].Faces);  // the same records, in the same order
    }
  }
}

}  // namespace
}  // namespace quillery::fonts
