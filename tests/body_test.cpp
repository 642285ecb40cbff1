#include "helper/body.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace quillery::helper {
namespace {

using fonts::Face;
using fonts::FaceRef;
using fonts::Family;
using fonts::Maker;
using fonts::Result;

Face faceAt(std::string path, std::int64_t index) {
  Face face;
  face.Path = std::move(path);
  face.Index = index;
  face.Kind = index >= 0 ? "ttc" : "ttf";
  return face;
}

FaceRef ref(Face face) { return std::make_shared<const Face>(std::move(face)); }

Family familyOf(std::string name, std::vector<FaceRef> faces) {
  Family family;
  family.Name = std::move(name);
  family.Faces = std::move(faces);
  return family;
}

Result linuxResult() {
  Result result;
  result.OS = "linux";
  result.How = "folders";
  return result;
}

// Expected values from `printf '%s' TEXT | sha256sum`, first 16 digits.
TEST(FaceID, IsTheStartOfTheSha256OfPathAndIndex) {
  struct Case {
    std::string path;
    std::int64_t index;
    std::string want;  // TEXT above
  };
  const Case cases[] = {
      {"/a/b.ttf", -1, "ed2ace58f94d4b17"},    // "/a/b.ttf#"
      {"/a/b.ttf", -7, "ed2ace58f94d4b17"},    // every negative index is "#" alone
      {"/a/b.ttc", 0, "b8df66d85bc66aac"},     // "/a/b.ttc#0"
      {"/a/b.ttc", 1, "6babc04154cac211"},     // "/a/b.ttc#1"
      {"/Users/x/Library/Fonts/Caf\xc3\xa9.otf", 12, "a6d2b27e3598a9e6"},
      {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", -1, "919c27abde658679"},
      {"", -1, "334359b90efed75d"},            // "#"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.index));
    EXPECT_EQ(FaceID(faceAt(c.path, c.index)), c.want);
  }
}

TEST(ListOf, EmptyScanHasEveryMember) {
  const Body body = ListOf(linuxResult()).body;
  EXPECT_EQ(writeBody(body, JsonWriter::Style::kCompact),
            R"({"os":"linux","read_from":"folders","families":[],"skipped":0,"hidden":{"families":0,"fonts":0}})");
  EXPECT_EQ(writeBody(body, JsonWriter::Style::kIndented),
            "{\n"
            "  \"os\": \"linux\",\n"
            "  \"read_from\": \"folders\",\n"
            "  \"families\": [],\n"
            "  \"skipped\": 0,\n"
            "  \"hidden\": {\n"
            "    \"families\": 0,\n"
            "    \"fonts\": 0\n"
            "  }\n"
            "}");
}

TEST(ListOf, SmallBodyIndentedExactly) {
  Face face = faceAt("/a/b.ttf", -1);
  face.Family = "Sans";
  face.Style = "Regular";
  face.FullName = "Sans Regular";
  face.PostscriptName = "Sans-Regular";
  face.Italic = true;
  face.Maker = {"ACME", "Acme & Co", "https://acme.example/", "acme & co\nhttps://acme.example/"};
  face.Origin = "system";
  face.Source = "Linux packages";
  Family family = familyOf("Sans", {ref(face)});
  family.Origin = "system";
  family.Sources = {"Linux packages"};
  Result result = linuxResult();
  result.How = "coretext";
  result.OS = "macos";
  result.Families = {family};
  result.Skipped = {{"/x.woff", "woff"}, {"/y.pfb", "type1"}};
  result.Hidden = {3, 5};

  EXPECT_EQ(writeBody(ListOf(result).body, JsonWriter::Style::kIndented),
            R"({
  "os": "macos",
  "read_from": "coretext",
  "families": [
    {
      "name": "Sans",
      "origin": "system",
      "sources": [
        "Linux packages"
      ],
      "maker": {
        "code": "ACME",
        "manufacturer": "Acme \u0026 Co",
        "url": "https://acme.example/",
        "words": "acme \u0026 co\nhttps://acme.example/"
      },
      "faces": [
        {
          "id": "ed2ace58f94d4b17",
          "family": "Sans",
          "style": "Regular",
          "fullName": "Sans Regular",
          "postscriptName": "Sans-Regular",
          "weight": 400,
          "italic": true,
          "variable": false,
          "index": null,
          "format": "ttf",
          "origin": "system",
          "source": "Linux packages"
        }
      ]
    }
  ],
  "skipped": 2,
  "hidden": {
    "families": 3,
    "fonts": 5
  }
})");
}

TEST(ListOf, CollectionFacesNullsAndFamilyNames) {
  Face first = faceAt("/a/b.ttc", 0);
  first.Family = "Coll";
  Face second = faceAt("/a/b.ttc", 1);  // named after its full name by the scan
  second.FullName = "Coll Bold";
  second.Variable = true;
  second.Source = "Windows Fonts folder";  // Windows without the site's lists: no origin
  Result result = linuxResult();
  result.Families = {familyOf("Coll", {ref(first), ref(second)})};

  const auto [body, faces] = ListOf(result);
  ASSERT_EQ(body.Families.size(), 1u);
  const nlohmann::json family = nlohmann::json::parse(writeBody(body, JsonWriter::Style::kCompact))["families"][0];
  EXPECT_TRUE(family["origin"].is_null());
  EXPECT_EQ(family["sources"], nlohmann::json::array());
  EXPECT_EQ(family["maker"], (nlohmann::json{{"code", ""}, {"manufacturer", ""}, {"url", ""}, {"words", ""}}));
  ASSERT_EQ(family["faces"].size(), 2u);
  const nlohmann::json& a = family["faces"][0];
  const nlohmann::json& b = family["faces"][1];
  EXPECT_EQ(a["id"], "b8df66d85bc66aac");
  EXPECT_EQ(a["index"], 0);
  EXPECT_TRUE(a["origin"].is_null());
  EXPECT_TRUE(a["source"].is_null());
  EXPECT_EQ(b["id"], "6babc04154cac211");
  EXPECT_EQ(b["index"], 1);
  EXPECT_EQ(b["family"], "Coll");
  EXPECT_EQ(b["variable"], true);
  EXPECT_EQ(b["format"], "ttc");
  EXPECT_TRUE(b["origin"].is_null());
  EXPECT_EQ(b["source"], "Windows Fonts folder");

  // The map holds the scan's own records, not copies.
  ASSERT_EQ(faces.size(), 2u);
  ASSERT_TRUE(faces.contains("b8df66d85bc66aac") && faces.contains("6babc04154cac211"));
  EXPECT_EQ(faces.at("b8df66d85bc66aac"), result.Families[0].Faces[0]);
  EXPECT_EQ(faces.at("6babc04154cac211"), result.Families[0].Faces[1]);

  // The same scan listed again gives the same identifiers.
  EXPECT_EQ(ListOf(result).body.Families[0].Faces[1].ID, "6babc04154cac211");
}

TEST(ListOf, MakerIsTheFirstFaceThatNamesOne) {
  const Maker none{};
  const Maker urlOnly{"", "", "https://u.example/", "https://u.example/"};
  const Maker byCode{"ABCD", "", "", ""};
  const Maker byName{"", "Foundry", "", "foundry"};
  struct Case {
    const char* name;
    std::vector<Maker> makers;
    Maker want;
  };
  const Case cases[] = {
      {"second face has a manufacturer", {none, byName}, byName},
      {"a URL alone does not count", {urlOnly, byCode, byName}, byCode},
      {"nobody says: the first face's maker", {urlOnly, none}, urlOnly},
      {"no maker at all", {none, none}, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FaceRef> faces;
    for (std::size_t i = 0; i < c.makers.size(); ++i) {
      Face face = faceAt("/m/" + std::to_string(i) + ".ttf", -1);
      face.Maker = c.makers[i];
      faces.push_back(ref(face));
    }
    Result result = linuxResult();
    result.Families = {familyOf("M", faces)};
    EXPECT_EQ(ListOf(result).body.Families[0].Maker, c.want);
  }
}

TEST(ListOf, LaterFaceWithTheSameIdentifierWinsTheMap) {
  // One file reached by one path from two families (the scan dedupes only
  // inside a family).
  Face a = faceAt("/same.ttf", -1);
  a.Family = "A";
  Face b = a;
  b.Family = "B";
  Result result = linuxResult();
  result.Families = {familyOf("A", {ref(a)}), familyOf("B", {ref(b)})};

  const auto [body, faces] = ListOf(result);
  ASSERT_EQ(body.Families.size(), 2u);
  EXPECT_EQ(body.Families[0].Faces[0].ID, body.Families[1].Faces[0].ID);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces.begin()->second, result.Families[1].Faces[0]);
}

TEST(ListOf, AmpersandIsEscapedInBothStyles) {
  Face face = faceAt("/a&b.ttf", -1);
  face.Family = "Black & White";
  Result result = linuxResult();
  result.Families = {familyOf("Black & White", {ref(face)})};
  const Body body = ListOf(result).body;
  for (auto style : {JsonWriter::Style::kCompact, JsonWriter::Style::kIndented}) {
    const std::string text = writeBody(body, style);
    EXPECT_EQ(text.find('&'), std::string::npos) << text;
    EXPECT_NE(text.find(R"("Black \u0026 White")"), std::string::npos) << text;
  }
}

// Written in pieces, the body is the same text, in more than one piece for a
// catalogue of many faces; a piece the sink refuses ends the writing.
TEST(WriteBody, InPiecesIsTheSameText) {
  Result result = linuxResult();
  for (int i = 0; i < 600; ++i) {
    Face face = faceAt("/many/" + std::to_string(i) + ".ttf", -1);
    face.Family = "Family " + std::to_string(i) + " & Co";
    face.Style = "Regular";
    face.Source = "Installed by you";
    result.Families.push_back(familyOf(face.Family, {ref(face)}));
  }
  const Body body = ListOf(result).body;
  for (auto style : {JsonWriter::Style::kCompact, JsonWriter::Style::kIndented}) {
    std::string joined;
    int pieces = 0;
    EXPECT_TRUE(writeBody(body, style, [&](std::string_view piece) {
      joined += piece;
      ++pieces;
      return true;
    }));
    EXPECT_GT(pieces, 1);
    EXPECT_EQ(joined, writeBody(body, style));

    int offered = 0;
    EXPECT_FALSE(writeBody(body, style, [&](std::string_view) { return ++offered < 2; }));
    EXPECT_EQ(offered, 2);
  }
}

TEST(WriteBodyMembers, FollowTheCallersMembers) {
  JsonWriter out;
  out.beginObject();
  out.key("app");
  out.string("Quillery Helper");
  out.key("version");
  out.string("0.1.3");
  writeBodyMembers(out, ListOf(linuxResult()).body);
  out.endObject();
  EXPECT_EQ(out.text(), R"({"app":"Quillery Helper","version":"0.1.3","os":"linux","read_from":"folders",)"
                        R"("families":[],"skipped":0,"hidden":{"families":0,"fonts":0}})");
}

}  // namespace
}  // namespace quillery::helper
