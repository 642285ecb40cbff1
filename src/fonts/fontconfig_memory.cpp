#include "fonts/fontconfig_memory.h"

#include <cstdlib>
#include <memory>

#include "fonts/fontconfig_wire.h"

namespace quillery::fonts {
namespace {

constexpr char kKey = 'K';
constexpr std::string_view kFormat = "quillery-helper fontconfig list 1";

// fontconfig's own (FONTCONFIG_*), what its default configuration reads
// (HOME and the XDG folders for a person's configuration, fonts and caches),
// and what it falls back on without them.
constexpr std::string_view kVariables[] = {
    "FONTCONFIG_FILE", "FONTCONFIG_PATH", "FONTCONFIG_SYSROOT", "HOME",       "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",   "XDG_CACHE_HOME",  "XDG_DATA_DIRS",      "XDG_CONFIG_DIRS",
};

}  // namespace

std::string keptListKey() {
  std::string key(kFormat);
  key.append("\nfontconfig ").append(FontconfigVersion()).append("\n");
  for (const std::string_view name : kVariables) {
    const char* value = std::getenv(std::string(name).c_str());
    key.append(name);
    if (value != nullptr) {
      key.append("=").append(value).append("\n");
    } else {
      key.append(" unset\n");
    }
  }
  return key;
}

std::string encodeKept(const KeptList& kept, std::string_view key) {
  std::string out;
  wire::put(out, kKey, key);
  for (const Stamp& stamp : kept.stamps) wire::put(out, wire::kStamp, encodeStamp(stamp));
  if (kept.files) {
    for (const std::string& file : *kept.files) wire::put(out, wire::kFile, file);
  }
  wire::put(out, wire::kEnd, {});
  return out;
}

std::optional<KeptList> decodeKept(std::string_view bytes, std::string_view key) {
  wire::Reader reader;
  reader.add(bytes);
  wire::Reader::Frame frame{};
  if (!reader.next(frame) || frame.kind != kKey || frame.bytes != key) return std::nullopt;
  KeptList kept;
  auto files = std::make_shared<std::vector<std::string>>();
  while (reader.next(frame)) {
    switch (frame.kind) {
      case wire::kStamp: {
        std::optional<Stamp> stamp = decodeStamp(frame.bytes);
        if (!stamp || !files->empty()) return std::nullopt;
        kept.stamps.push_back(std::move(*stamp));
        break;
      }
      case wire::kFile:
        if (!files->empty() && !(files->back() < frame.bytes)) return std::nullopt;
        files->emplace_back(frame.bytes);
        break;
      case wire::kEnd:
        if (!frame.bytes.empty() || !reader.empty() || kept.stamps.empty()) return std::nullopt;
        kept.files = std::move(files);
        return kept;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace quillery::fonts
