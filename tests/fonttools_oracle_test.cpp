// The reader against fontTools on every font file of the system's font
// folders: tests/fonttools_names.py reads the same files with fontTools and
// applies the catalogue's choice rules, so any difference is a fault on one
// side or a rule the two readers apply differently.
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fonts/face.h"
#include "support/font_oracle.h"

namespace quillery::fonts {
namespace {

std::string text(const nlohmann::json& object, const char* key) { return object.at(key).get<std::string>(); }

TEST(FontToolsOracle, ReadsTheSystemFontsAsFontToolsDoes) {
  const std::string python = testing::pythonWithFontTools();
  if (python.empty()) GTEST_SKIP() << "python3 with fontTools is not installed";
  const std::vector<std::string> paths = testing::systemFontFiles();
  if (paths.empty()) GTEST_SKIP() << "no font files under /usr/share/fonts";

  std::map<std::string, nlohmann::json> oracle;
  for (const std::string& line : testing::runOracle(python, "fonttools_names.py", paths)) {
    nlohmann::json entry = nlohmann::json::parse(line);
    std::string path = text(entry, "path");
    oracle.emplace(std::move(path), std::move(entry));
  }
  ASSERT_EQ(oracle.size(), paths.size());

  std::size_t compared = 0;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const nlohmann::json& expected = oracle.at(path);
    const FontRead got = ReadFont(path);
    if (expected.at("kind").is_null()) {
      EXPECT_TRUE(got.faces.empty());
      continue;
    }
    std::vector<nlohmann::json> faces;
    for (const nlohmann::json& face : expected.at("faces")) {
      if (face.contains("error")) {
        ADD_FAILURE() << "fontTools cannot read face " << face.at("index") << ": " << text(face, "error");
        continue;
      }
      faces.push_back(face);
    }
    if (faces.empty()) {
      EXPECT_EQ(got.reason, "unreadable");
      continue;
    }
    EXPECT_EQ(got.reason, "");
    ASSERT_EQ(got.faces.size(), faces.size());
    for (std::size_t i = 0; i < faces.size(); ++i) {
      const nlohmann::json& want = faces[i];
      const Face& face = got.faces[i];
      SCOPED_TRACE("face " + std::to_string(face.Index));
      EXPECT_EQ(face.Kind, text(expected, "kind"));
      EXPECT_EQ(face.Index, want.at("index").get<std::int64_t>());
      EXPECT_EQ(face.Family, text(want, "family"));
      EXPECT_EQ(face.Style, text(want, "style"));
      EXPECT_EQ(face.FullName, text(want, "full"));
      EXPECT_EQ(face.PostscriptName, text(want, "postscript"));
      EXPECT_EQ(face.Weight, want.at("weight").get<std::int64_t>());
      EXPECT_EQ(face.FsType, want.at("fsType").get<std::int64_t>());
      EXPECT_EQ(face.Italic, want.at("italic").get<bool>());
      EXPECT_EQ(face.Variable, want.at("variable").get<bool>());
      EXPECT_EQ(face.Maker.Code, text(want, "code"));
      EXPECT_EQ(face.Maker.Manufacturer, text(want, "manufacturer"));
      EXPECT_EQ(face.Maker.URL, text(want, "url"));
      EXPECT_EQ(face.Maker.Words, text(want, "words"));
      ++compared;
    }
  }
  std::cout << "compared " << compared << " faces of " << paths.size() << " files\n";
  if (compared == 0) GTEST_SKIP() << "no face in the " << paths.size() << " files under /usr/share/fonts";
}

}  // namespace
}  // namespace quillery::fonts
