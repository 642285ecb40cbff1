#include "fonts/installed.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "fonts/cocoa_script.h"
#include "fonts/folders.h"

namespace quillery::fonts {
namespace {

using json = nlohmann::json;

constexpr std::chrono::seconds kScriptDeadline{90};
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

InstalledList Installed(const Env& env, const ToolRunner& tools) {
  // Tried on every system: where osascript does not exist the start fails at
  // once and the folders are walked instead.
  auto ran = tools.run("/usr/bin/osascript", {"-l", "JavaScript", "-e", std::string(kFontListScript)},
                       kScriptDeadline);
  if (ran && ran->status == 0) {
    if (auto list = ParseCocoa(ran->out)) return std::move(*list);
  }
  Walked walked = walk(FontFolders(env), kWalkDepth, kWalkLimit, macAssets);
  return {"folders", std::move(walked.files), std::nullopt, walked.unread};
}

InstalledList Installed(const Env& env) { return Installed(env, systemTools()); }

}  // namespace quillery::fonts
