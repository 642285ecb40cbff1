// The lister: libfontconfig linked, in a process of its own that the
// program can kill. Asked, it loads fontconfig's configuration and font
// caches as fc-list does, sends the files of the fonts fontconfig offers
// with the stamps of what the load read, and drops them again.
#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/system.h"
#include "fonts/fontconfig.h"
#include "fonts/fontconfig_stamps.h"
#include "fonts/fontconfig_wire.h"

namespace quillery::fonts {
namespace {

void addAll(std::vector<std::string>& out, FcStrList* list) {
  if (list == nullptr) return;
  while (FcChar8* item = FcStrListNext(list)) out.emplace_back(reinterpret_cast<const char*>(item));
  FcStrListDone(list);
}

std::vector<std::string> ownConfigurationPlaces() {
  std::vector<std::string> places;
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string config = xdg != nullptr && xdg[0] == '/' ? xdg : "";
  if (config.empty() && home != nullptr && home[0] == '/') config = std::string(home) + "/.config";
  if (!config.empty()) {
    places.push_back(config + "/fontconfig");
    places.push_back(config + "/fontconfig/fonts.conf");
    places.push_back(config + "/fontconfig/conf.d");
  }
  if (home != nullptr && home[0] == '/') {
    places.push_back(std::string(home) + "/.fonts.conf");
    places.push_back(std::string(home) + "/.fonts.conf.d");
  }
  return places;
}

// The stamps of what the list about to be sent was made from, when every
// one of them was older than the load's start (`started`), so that any later
// change shows in them; nothing when one changed as fontconfig loaded.
std::vector<Stamp> stampsOf(FcConfig* config, std::int64_t started) {
  std::vector<std::string> paths = ownConfigurationPlaces();
  addAll(paths, FcConfigGetConfigFiles(config));
  addAll(paths, FcConfigGetConfigDirs(config));
  addAll(paths, FcConfigGetFontDirs(config));
  std::vector<Stamp> stamps;
  stamps.reserve(paths.size());
  for (std::string& path : paths) {
    Stamp stamp = Stamp::of(std::move(path));
    if (!stamp.settledAt(started)) return {};
    stamps.push_back(std::move(stamp));
  }
  return stamps;
}

class Answer {
 public:
  explicit Answer(int out) : out_(out) {}

  bool add(char kind, std::string_view bytes) {
    wire::put(buffer_, kind, bytes);
    return buffer_.size() < (std::size_t{1} << 16) || flush();
  }
  bool flush() {
    const bool written = writeAll(out_, buffer_);
    buffer_.clear();
    return written;
  }

 private:
  int out_;
  std::string buffer_;
};

// One list, sent whole with the stamps it holds by; false when the answer
// could not be written.
bool sendList(Answer& answer) {
  const std::int64_t started = wallClockNanos();
  // Its caches stay mapped as long as the configuration lives: dropped once
  // the list is sent, the lister holds next to nothing while it waits.
  const std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> config(FcInitLoadConfig(), &FcConfigDestroy);
  if (!config) {
    return answer.add(wire::kFailed, "fontconfig could not load its configuration") && answer.flush();
  }
  // The configured folders go out at once: the program may look into them
  // while fontconfig loads its caches, which is most of the time.
  std::vector<std::string> folders;
  addAll(folders, FcConfigGetFontDirs(config.get()));
  bool written = true;
  for (const std::string& folder : folders) written = written && answer.add(wire::kFolder, folder);
  if (!written || !answer.flush()) return false;
  if (!FcConfigBuildFonts(config.get())) {
    return answer.add(wire::kFailed, "fontconfig could not load its fonts") && answer.flush();
  }
  // The fonts as fc-list gives them: the system's set (the application's is
  // empty in a configuration of our own). Asked for the file alone, the list
  // is the set as it stands, with no pattern copied.
  for (const FcSetName set : {FcSetSystem, FcSetApplication}) {
    const FcFontSet* fonts = FcConfigGetFonts(config.get(), set);
    if (fonts == nullptr) continue;
    for (int i = 0; i < fonts->nfont; ++i) {
      FcChar8* file = nullptr;
      if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
      if (!answer.add(wire::kFile, reinterpret_cast<const char*>(file))) return false;
    }
  }
  for (const Stamp& stamp : stampsOf(config.get(), started)) {
    if (!answer.add(wire::kStamp, encodeStamp(stamp))) return false;
  }
  return answer.add(wire::kEnd, {}) && answer.flush();
}

}  // namespace

std::string FontconfigVersion() { return std::to_string(FcGetVersion()); }

int RunFontconfigLister(int in, int out) {
  Answer answer(out);
  for (;;) {
    char request = 0;
    const ssize_t n = ::read(in, &request, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    if (request != wire::kAsk) return 2;
    if (!sendList(answer)) return 1;
  }
}

}  // namespace quillery::fonts
