// Running a fontTools oracle script: one Python process reads every request
// line and answers with one line each, so a test over hundreds of fonts
// starts Python once.
#pragma once

#include <string>
#include <vector>

namespace quillery::testing {

// A Python that has fontTools: Debian's first, then whatever python3 the
// PATH gives; empty when there is none.
std::string pythonWithFontTools();

// Every regular file under /usr/share/fonts, sorted.
std::vector<std::string> systemFontFiles();

// Runs tests/`script` with `python`, its standard input the `requests`, one a
// line, and gives the lines it printed; a failed run adds a test failure and
// gives what was printed before it.
std::vector<std::string> runOracle(const std::string& python, const std::string& script,
                                   const std::vector<std::string>& requests);

}  // namespace quillery::testing
