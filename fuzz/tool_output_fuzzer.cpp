// Feeds arbitrary bytes as the output of the system tools whose output the
// program reads: defaults (the preferred languages), codesign (the signing
// team), osascript (the pressed button) and the fontconfig lister (the installed
// fonts), and as the kept fontconfig list read back from the cache folder.
// Each parser must give one of its answers for any output, whatever its size,
// bytes or line breaks.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/macos/dialogs.h"
#include "app/macos/login_item.h"
#include "app/texts.h"
#include "fonts/fontconfig_memory.h"
#include "fonts/fontconfig_wire.h"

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

  // The fontconfig lister's answer, cut into two pieces anywhere: frames no
  // longer than the bound, each bounded by the bytes given, the same frames
  // whichever the cut.
  const std::size_t cut = size > 0 ? data[size - 1] % (size + 1) : 0;
  std::vector<std::string> whole;
  std::vector<std::string> pieces;
  for (auto* frames : {&whole, &pieces}) {
    quillery::fonts::wire::Reader reader;
    quillery::fonts::wire::Reader::Frame frame{};
    const auto take = [&] {
      while (reader.next(frame)) {
        if (frame.bytes.size() > quillery::fonts::wire::kMaxFrame) std::abort();
        frames->push_back(frame.kind + std::string(frame.bytes));
      }
    };
    if (frames == &whole) {
      reader.add(out);
      take();
    } else {
      reader.add(std::string_view(out).substr(0, cut));
      take();
      reader.add(std::string_view(out).substr(cut));
      take();
    }
  }
  if (whole != pieces) std::abort();

  // A kept list is taken back only whole: its files in order, at least one
  // stamp, and the same bytes again when it is written out.
  static const std::string key = "quillery-helper fontconfig list 1\nfuzz\n";
  if (const auto kept = quillery::fonts::decodeKept(out, key)) {
    if (kept->stamps.empty() || !kept->files) std::abort();
    for (std::size_t i = 1; i < kept->files->size(); ++i) {
      if (!((*kept->files)[i - 1] < (*kept->files)[i])) std::abort();
    }
    if (quillery::fonts::encodeKept(*kept, key) != out) std::abort();
  }
  return 0;
}
