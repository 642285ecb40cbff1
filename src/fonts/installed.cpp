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

// Core Text answers from its caches in well under a second; the limit is
// for one that builds its caches for a large collection first.
constexpr std::chrono::seconds kScriptDeadline{90};
// fontconfig answers from its caches in a fraction of a second too, but one
// file in its folders can hold it for good: it opens a named pipe there, or
// a file on a stalled mount, and waits. The scan does not wait that long.
constexpr std::chrono::seconds kFontconfigDeadline{10};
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

  InstalledList list{"coretext", {}, std::nullopt, 0, {}};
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

void FontconfigReader::read(std::string_view piece, std::vector<std::string>& paths) {
  for (const char c : piece) {
    switch (state_) {
      case State::kQuoted:
        // Within quotes every byte stands for itself, a line break too.
        if (c == '\'') {
          state_ = State::kOutside;
        } else {
          name_.push_back(c);
        }
        continue;
      case State::kBackslash:
        if (c == '\'') {
          name_.push_back(c);
        } else {
          bad_ = true;
        }
        state_ = State::kOutside;
        continue;
      case State::kOutside:
        break;
    }
    if (c == '\'') {
      state_ = State::kQuoted;
      quoted_ = true;
    } else if (c == '\\') {
      state_ = State::kBackslash;
    } else if (c != '\n') {
      bad_ = true;
    } else {
      // fontconfig keeps absolute paths only.
      if (quoted_ && !bad_ && name_.starts_with('/')) paths.push_back(std::move(name_));
      name_.clear();
      quoted_ = bad_ = false;
    }
  }
}

namespace {

// Sorted bytewise, each once: the scan keeps the first of two files that
// hold one face, so the order must not be fontconfig's, which follows its
// internal hash tables and moves when the object set does.
void sortPaths(std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

}  // namespace

std::optional<InstalledList> ParseFontconfig(std::string_view output) {
  InstalledList list{"fontconfig", {}, std::nullopt, 0, {}};
  FontconfigReader reader;
  reader.read(output, list.paths);
  sortPaths(list.paths);
  if (list.paths.empty()) return std::nullopt;
  return list;
}

namespace {

// The files of the fonts fontconfig offers, which is what browsers on Linux
// use: its configured folders, less the fonts it rejects. Asked for the file
// alone, fontconfig gives each file once (a collection's faces differ in
// their index only) and takes about half the time of the full patterns.
std::optional<InstalledList> fontconfigList(const ToolRunner& tools, const EarlyPaths& early, const StopToken& stop,
                                            std::string& failed) {
  InstalledList list{"fontconfig", {}, std::nullopt, 0, {}};
  FontconfigReader reader;
  auto ran = tools.run(kFcList, {"--format", std::string(kFontconfigFormat), ":", "file"}, kFontconfigDeadline,
                       [&](std::string_view piece) {
                         const std::size_t before = list.paths.size();
                         reader.read(piece, list.paths);
                         if (early && list.paths.size() > before) {
                           early(std::span<const std::string>(list.paths).subspan(before));
                         }
                       },
                       stop);
  if (!ran) {
    // No fontconfig on this system: the walk is its list, nothing to tell.
  } else if (ran->status == -1) {
    failed = "fc-list was killed, or gave no answer within " + std::to_string(kFontconfigDeadline.count()) + " seconds";
  } else if (ran->status != 0) {
    failed = "fc-list ended with status " + std::to_string(ran->status);
  } else {
    sortPaths(list.paths);
    if (!list.paths.empty()) return list;
    failed = "fc-list named no font file";
  }
  return std::nullopt;
}

}  // namespace

InstalledList Installed(const Env& env, const ToolRunner& tools, const EarlyPaths& early, const StopToken& stop) {
  std::string failed;
  if (env.OS == "macos" || env.OS == "windows") {
    // Where osascript does not exist the start fails at once and the folders
    // are walked instead.
    auto ran = tools.run("/usr/bin/osascript", {"-l", "JavaScript", "-e", std::string(kFontListScript)},
                         kScriptDeadline);
    if (ran && ran->status == 0) {
      if (auto list = ParseCocoa(ran->out)) return std::move(*list);
    }
  } else if (auto list = fontconfigList(tools, early, stop, failed)) {
    return std::move(*list);
  } else if (stop.stop_requested()) {
    return {"fontconfig", {}, std::nullopt, 1, {}};
  }
  Walked walked = walk(FontFolders(env), kWalkDepth, kWalkLimit, macAssets);
  return {"folders", std::move(walked.files), std::nullopt, walked.unread, std::move(failed)};
}

InstalledList Installed(const Env& env) { return Installed(env, systemTools()); }

}  // namespace quillery::fonts
