#include "fonts/installed.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "fonts/cocoa_script.h"
#include "fonts/folders.h"

namespace quillery::fonts {
namespace {

using json = nlohmann::json;

// Both font managers answer from their caches in well under a second; the
// limit is for one that builds its caches for a large collection first.
constexpr std::chrono::seconds kScriptDeadline{90};
constexpr const char* kFcList = "/usr/bin/fc-list";
constexpr int kWalkDepth = 8;
constexpr std::size_t kWalkLimit = 50000;

const json* arrayMember(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

std::optional<InstalledList> ParseCocoa(std::string_view output) {
  // The parser is iterative and the document's destruction too, so deeply
  // nested input costs memory in proportion to its size, never stack.
  json value = json::parse(trimAsciiSpace(output), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;

  const json* paths = nullptr;
  const json* names = nullptr;
  if (value.is_array()) {
    paths = &value;
  } else if (value.is_object()) {
    paths = arrayMember(value, "paths");
    names = arrayMember(value, "listed");
  }
  if (paths == nullptr || paths->empty()) return std::nullopt;

  InstalledList list{"coretext", {}, std::nullopt};
  std::unordered_set<std::string> seen;
  for (const json& path : *paths) {
    if (!path.is_string()) continue;
    const auto& text = path.get_ref<const std::string&>();
    if (seen.insert(text).second) list.paths.push_back(text);
  }
  if (names != nullptr) {
    for (const json& name : *names) {
      if (!name.is_string() || name.get_ref<const std::string&>().empty()) continue;
      if (!list.listed) list.listed.emplace();
      list.listed->insert(name.get_ref<const std::string&>());
    }
  }
  return list;
}

std::optional<InstalledList> ParseFontconfig(std::string_view output) {
  InstalledList list{"fontconfig", {}, std::nullopt};
  std::unordered_set<std::string_view> seen;
  while (!output.empty()) {
    const std::size_t end = std::min(output.find('\n'), output.size());
    const std::string_view line = output.substr(0, end);
    output.remove_prefix(std::min(end + 1, output.size()));
    // fontconfig keeps absolute paths only. The format has no escape for a
    // line break, so a file name holding one comes out as two lines; the
    // second, not starting with "/", is left out.
    if (!line.starts_with('/')) continue;
    // fc-list prints a line per face: a collection's file comes once per face.
    if (seen.insert(line).second) list.paths.emplace_back(line);
  }
  if (list.paths.empty()) return std::nullopt;
  return list;
}

InstalledList Installed(const Env& env, const ToolRunner& tools) {
  if (env.OS == "macos" || env.OS == "windows") {
    // Where osascript does not exist the start fails at once and the folders
    // are walked instead.
    auto ran = tools.run("/usr/bin/osascript", {"-l", "JavaScript", "-e", std::string(kFontListScript)},
                         kScriptDeadline);
    if (ran && ran->status == 0) {
      if (auto list = ParseCocoa(ran->out)) return std::move(*list);
    }
  } else {
    // The files of the fonts fontconfig offers, which is what browsers on
    // Linux use: its configured folders, less the fonts it rejects.
    auto ran = tools.run(kFcList, {"--format", "%{file}\\n"}, kScriptDeadline);
    if (ran && ran->status == 0) {
      if (auto list = ParseFontconfig(ran->out)) return std::move(*list);
    }
  }
  Walked walked = walk(FontFolders(env), kWalkDepth, kWalkLimit, macAssets);
  return {"folders", std::move(walked.files), std::nullopt, walked.unread};
}

InstalledList Installed(const Env& env) { return Installed(env, systemTools()); }

}  // namespace quillery::fonts
