#include "support/font_oracle.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/font_writer.h"

namespace quillery::testing {

std::string pythonWithFontTools() {
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    std::string probe = std::string(python) + " -c 'import fontTools' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return python;
  }
  return {};
}

std::vector<std::string> systemFontFiles() {
  namespace fs = std::filesystem;
  std::vector<std::string> paths;
  std::error_code error;
  for (fs::recursive_directory_iterator it("/usr/share/fonts", error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error)) paths.push_back(it->path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::string> runOracle(const std::string& python, const std::string& script,
                                   const std::vector<std::string>& requests) {
  TempDir dir;
  {
    std::ofstream input(dir.path() + "/requests.txt");
    for (const std::string& request : requests) input << request << '\n';
  }
  const std::string command = python + " '" QUILLERY_SOURCE_DIR "/tests/" + script + "' < '" + dir.path() +
                              "/requests.txt' > '" + dir.path() + "/answers.txt' 2>'" + dir.path() + "/errors.txt'";
  if (std::system(command.c_str()) != 0) {
    std::ifstream errors(dir.path() + "/errors.txt");
    ADD_FAILURE() << command << " failed:\n" << std::string(std::istreambuf_iterator<char>(errors), {});
  }
  std::vector<std::string> lines;
  std::ifstream answers(dir.path() + "/answers.txt");
  for (std::string line; std::getline(answers, line);) lines.push_back(std::move(line));
  return lines;
}

}  // namespace quillery::testing
