// Feeds arbitrary bytes as the output of the system tools whose output the
// program reads: defaults (the preferred languages), codesign (the signing
// team), osascript (the pressed button) and fc-list (the installed fonts).
// Each parser must give one of its answers for any output, whatever its size,
// bytes or line breaks.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_set>

#include "app/macos/dialogs.h"
#include "app/macos/login_item.h"
#include "app/texts.h"
#include "fonts/installed.h"

namespace {

// Answers every run with the fuzzer's bytes and a status taken from them.
class ScriptedTools final : public quillery::ToolRunner {
 public:
  explicit ScriptedTools(std::string out, int status) : out_(std::move(out)), status_(status) {}
  using ToolRunner::run;
  quillery::Expected<quillery::ToolOutput> run(const std::string&, const std::vector<std::string>&,
                                               std::chrono::milliseconds, quillery::Streams) const override {
    return quillery::ToolOutput{status_, out_};
  }
  void startDetached(const std::string&, const std::vector<std::string>&) const override {}
  quillery::Expected<std::optional<int>> startWatched(const std::string&, const std::vector<std::string>&,
                                                      std::chrono::milliseconds) const override {
    return std::optional<int>(0);
  }

 private:
  std::string out_;
  int status_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string out(reinterpret_cast<const char*>(data), size);
  const std::string_view language = quillery::app::languageOf(out);
  if (language != "en" && language != "es" && language != "zh") std::abort();

  const ScriptedTools tools(out, size > 0 ? data[0] % 3 - 1 : 0);
  const std::string team = quillery::app::teamID(tools, "/Applications/Quillery Helper.app");
  if (team.find('\n') != std::string::npos || team == "not set") std::abort();

  const int pressed = quillery::app::dialogWithIcon(tools, "", "message", 1, {"Remove\u2026", "Close", "Open"});
  if (pressed < -1 || pressed > 2) std::abort();

  // fc-list's quoted names: absolute paths (a line break may be part of
  // one), each once; none at all is no answer.
  if (const auto listed = quillery::fonts::ParseFontconfig(out)) {
    std::unordered_set<std::string> seen;
    for (const std::string& path : listed->paths) {
      if (!path.starts_with('/') || !seen.insert(path).second) std::abort();
    }
    if (listed->paths.empty() || listed->how != "fontconfig" || listed->listed) std::abort();
  }
  return 0;
}
