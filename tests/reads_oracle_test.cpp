// The per-face reads against fontTools on every face of every font file of
// the system's font folders and of a fixture suitcase:
// tests/fonttools_records.py loads each record, checks its layout, checksums
// and tables against the source face, reads the face's feature lists and
// checks a suitcase face's file against the resource.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fonts/face.h"
#include "fonts/reads.h"
#include "support/font_oracle.h"
#include "support/font_writer.h"

namespace quillery::fonts {
namespace {

using testing::ByteVector;
using testing::TableBytes;

// Two faces, one variable with features in both tables, one without post.
std::string writeSuitcase(const testing::TempDir& dir) {
  ByteVector fvar(16, 0);
  testing::putU32(fvar, 0, 0x00010000);
  testing::putU16(fvar, 4, 16);  // axes array offset
  testing::putU16(fvar, 6, 2);
  testing::putU16(fvar, 10, 20);  // axis size
  testing::putU16(fvar, 14, 4);   // instance size
  std::vector<TableBytes> first = testing::recordFace("Suitcase One");
  first.push_back({"GSUB", testing::featureTable(10, 3, {"smcp", "liga", "c2sc"})});
  first.push_back({"GPOS", testing::featureTable(10, 2, {"kern", "liga"})});
  first.push_back({"fvar", fvar});
  std::vector<TableBytes> second = testing::recordFace("Suitcase Two");
  second.pop_back();
  return dir.write("fixture.dfont", testing::suitcase({first, second}, {{"FOND", {testing::bytesOf("family")}}}));
}

ByteVector wholeFile(const std::string& path) {
  ByteVector bytes(std::filesystem::file_size(path));
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Asked {
  Face face;
  std::optional<std::vector<std::string>> features;
  bool record = false;
};

TEST(FontToolsOracle, RecordsFeaturesAndFilesAreWhatFontToolsReads) {
  const std::string python = testing::pythonWithFontTools();
  if (python.empty()) GTEST_SKIP() << "python3 with fontTools is not installed";
  testing::TempDir dir;
  std::vector<std::string> paths = testing::systemFontFiles();
  paths.push_back(writeSuitcase(dir));

  std::vector<Asked> asked;
  std::vector<std::string> requests;
  std::size_t collections = 0;
  for (const std::string& path : paths) {
    FontRead read = ReadFont(path);
    ByteVector whole;
    for (Face& face : read.faces) {
      const std::string name = dir.path() + "/" + std::to_string(asked.size());
      nlohmann::json request{{"path", path}, {"kind", face.Kind}, {"index", face.Index},
                             {"record", nullptr}, {"file", nullptr}};
      const auto record = RecordOf(face);
      if (record) {
        write(name + ".record", *record);
        request["record"] = name + ".record";
      }
      const auto file = FileBytesOf(face);
      EXPECT_TRUE(file.has_value()) << path << " face " << face.Index;
      if (file && face.Kind == "dfont") {
        write(name + ".file", *file);
        request["file"] = name + ".file";
      }
      if (file && face.Kind == "ttc") {
        if (whole.empty()) whole = wholeFile(path);
        EXPECT_TRUE(*file == whole) << path << " face " << face.Index << " is not given whole";
        ++collections;
      }
      requests.push_back(request.dump());
      auto features = FeaturesOf(face);
      asked.push_back({std::move(face), std::move(features), record.has_value()});
    }
  }

  const std::vector<std::string> answers = testing::runOracle(python, "fonttools_records.py", requests);
  ASSERT_EQ(answers.size(), asked.size());
  std::size_t records = 0;
  std::size_t tagged = 0;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const Face& face = asked[i].face;
    SCOPED_TRACE(face.Path + " face " + std::to_string(face.Index));
    const nlohmann::json answer = nlohmann::json::parse(answers[i]);
    for (const auto& problem : answer.at("problems")) ADD_FAILURE() << problem.get<std::string>();
    EXPECT_EQ(asked[i].record, !answer.at("record").is_null());
    if (answer.at("features").is_null()) {
      EXPECT_EQ(asked[i].features, std::nullopt);
    } else {
      EXPECT_EQ(asked[i].features, answer.at("features").get<std::vector<std::string>>());
    }
    records += asked[i].record;
    tagged += asked[i].features && !asked[i].features->empty();
  }
  EXPECT_GT(records, 0u);
  std::cout << "checked " << records << " records and " << tagged << " feature lists of " << asked.size()
            << " faces (" << collections << " of collections) in " << paths.size() << " files\n";
}

}  // namespace
}  // namespace quillery::fonts
