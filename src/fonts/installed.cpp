#include "fonts/installed.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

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

namespace {

// Walks folders on threads of their own while fontconfig makes its list,
// telling each walk's files to `early` (one call at a time); a walk still
// going when the list has come stops entering folders. Walks look at
// folders only and never open a file.
class EarlyWalks {
 public:
  explicit EarlyWalks(const EarlyPaths& early) : early_(early) {}
  ~EarlyWalks() { end(); }
  EarlyWalks(const EarlyWalks&) = delete;
  EarlyWalks& operator=(const EarlyWalks&) = delete;

  // Walks those of `folders` not walked before.
  void start(const std::vector<std::string>& folders) {
    if (!early_) return;
    std::vector<std::string> fresh;
    for (const std::string& folder : folders) {
      if (std::find(walked_.begin(), walked_.end(), folder) == walked_.end()) fresh.push_back(folder);
    }
    if (fresh.empty()) return;
    walked_.insert(walked_.end(), fresh.begin(), fresh.end());
    threads_.emplace_back([this, fresh = std::move(fresh), done = done_.get_token()] {
      Walked walked = walk(fresh, kWalkDepth, kWalkLimit,
                           [&done](const std::string&, int) { return !done.stop_requested(); });
      std::lock_guard lock(mu_);
      if (!done.stop_requested()) early_(walked.files);
    });
  }

  void end() {
    done_.request_stop();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  const EarlyPaths& early_;
  std::vector<std::string> walked_;
  StopSource done_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// fontconfig's list. While it is made, the usual font folders and then the
// folders fontconfig is configured with are walked, and their files read:
// most are read by the time the list comes.
std::optional<InstalledList> fontconfigList(const Env& env, FontconfigSource& fontconfig, const EarlyPaths& early,
                                            const StopToken& stop, std::string& failed) {
  const bool atHand = fontconfig.begin();
  EarlyWalks walks(early);
  // A list at hand needs no head start.
  if (!atHand) walks.start(FontFolders(env));
  FontconfigList got = fontconfig.list([&](const std::vector<std::string>& configured) { walks.start(configured); },
                                       stop);
  walks.end();
  if (stop.stop_requested()) return std::nullopt;
  if (!got.files) {
    failed = std::move(got.failed);
  } else if (got.files->empty()) {
    failed = "it named no font file";
  } else {
    return InstalledList{"fontconfig", *got.files, std::nullopt, 0, {}};
  }
  return std::nullopt;
}

// These ask Core Text through osascript (which Windows lacks: the walk
// answers there); every other system asks fontconfig.
bool asksCoreText(const Env& env) { return env.OS == "macos" || env.OS == "windows"; }

}  // namespace

void BeginInstalled(const Env& env, FontconfigSource* fontconfig) {
  if (!asksCoreText(env) && fontconfig != nullptr) fontconfig->begin();
}

InstalledList Installed(const Env& env, const ToolRunner& tools, FontconfigSource* fontconfig,
                        const EarlyPaths& early, const StopToken& stop) {
  std::string failed;
  if (asksCoreText(env)) {
    // Where osascript does not exist the start fails at once and the folders
    // are walked instead.
    auto ran = tools.run("/usr/bin/osascript", {"-l", "JavaScript", "-e", std::string(kFontListScript)},
                         kScriptDeadline);
    if (ran && ran->status == 0) {
      if (auto list = ParseCocoa(ran->out)) return std::move(*list);
    }
  } else if (fontconfig != nullptr) {
    if (auto list = fontconfigList(env, *fontconfig, early, stop, failed)) return std::move(*list);
    if (stop.stop_requested()) return {"fontconfig", {}, std::nullopt, 1, {}};
  }
  Walked walked = walk(FontFolders(env), kWalkDepth, kWalkLimit, macAssets);
  return {"folders", std::move(walked.files), std::nullopt, walked.unread, std::move(failed)};
}

}  // namespace quillery::fonts
