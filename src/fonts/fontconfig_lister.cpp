// The lister: libfontconfig linked, in a process of its own that the
// program can kill. It loads fontconfig's configuration and font caches as
// fc-list does, sends the files of the fonts fontconfig offers, and drops
// them again, keeping only the status of every file and folder the load
// read; asked again, it answers "the same" while none of them has changed.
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
#include "fonts/fontconfig_wire.h"

namespace quillery::fonts {
namespace {

// A changed folder (a font added or removed) has a new modification time,
// and a changed configuration file a new size or time, unless the change
// came within the clock's slack of the load (kStampSlack).
struct Stamp {
  std::string path;
  bool present = false;
  FileStamp file;

  static Stamp of(std::string path) {
    Stamp stamp;
    stamp.path = std::move(path);
    stamp.present = fileStamp(stamp.path, stamp.file);
    return stamp;
  }

  bool operator==(const Stamp&) const = default;
};

// What the last list was made from: every configuration file and folder
// fontconfig read, every font folder it holds (configured or found below
// one, present or not), and the places a person's own configuration is
// looked for, which are read only when they exist.
struct Sources {
  std::vector<Stamp> stamps;
  bool settled = false;  // every time older than the load's start

  bool unchanged() const {
    if (!settled) return false;
    for (const Stamp& stamp : stamps) {
      if (!(Stamp::of(stamp.path) == stamp)) return false;
    }
    return true;
  }
};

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

Sources sourcesOf(FcConfig* config, std::int64_t started) {
  std::vector<std::string> paths = ownConfigurationPlaces();
  addAll(paths, FcConfigGetConfigFiles(config));
  addAll(paths, FcConfigGetConfigDirs(config));
  addAll(paths, FcConfigGetFontDirs(config));
  Sources sources;
  sources.settled = true;
  sources.stamps.reserve(paths.size());
  for (std::string& path : paths) {
    Stamp stamp = Stamp::of(std::move(path));
    if (stamp.present && (stamp.file.modified > started - kStampSlack ||
                          stamp.file.changed > started - kStampSlack)) {
      sources.settled = false;
    }
    sources.stamps.push_back(std::move(stamp));
  }
  return sources;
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

// One list, sent whole; the sources it was made from, or nothing when
// fontconfig could not load or the answer could not be written.
std::optional<Sources> sendList(Answer& answer) {
  const std::int64_t started = wallClockNanos();
  // Its caches stay mapped as long as the configuration lives: dropped once
  // the list is sent, the lister holds only the stamps while it waits.
  const std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> config(FcInitLoadConfig(), &FcConfigDestroy);
  if (!config) {
    (void)answer.add(wire::kFailed, "fontconfig could not load its configuration");
    (void)answer.flush();
    return std::nullopt;
  }
  // The configured folders go out at once: the program may look into them
  // while fontconfig loads its caches, which is most of the time.
  std::vector<std::string> folders;
  addAll(folders, FcConfigGetFontDirs(config.get()));
  bool written = true;
  for (const std::string& folder : folders) written = written && answer.add(wire::kFolder, folder);
  if (!written || !answer.flush()) return std::nullopt;
  if (!FcConfigBuildFonts(config.get())) {
    (void)answer.add(wire::kFailed, "fontconfig could not load its fonts");
    (void)answer.flush();
    return std::nullopt;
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
      if (!answer.add(wire::kFile, reinterpret_cast<const char*>(file))) return std::nullopt;
    }
  }
  Sources sources = sourcesOf(config.get(), started);
  if (!answer.add(wire::kEnd, {}) || !answer.flush()) return std::nullopt;
  return sources;
}

}  // namespace

int RunFontconfigLister(int in, int out) {
  Answer answer(out);
  std::optional<Sources> last;
  for (;;) {
    char request = 0;
    const ssize_t n = ::read(in, &request, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    if (request != wire::kAsk) return 2;
    if (last && last->unchanged()) {
      if (!answer.add(wire::kSame, {}) || !answer.flush()) return 1;
      continue;
    }
    last = sendList(answer);
  }
}

}  // namespace quillery::fonts
