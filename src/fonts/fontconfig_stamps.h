// What a list of fontconfig's was made from: the status of every
// configuration file and folder it read, every font folder it holds, and the
// places a person's own configuration is looked for. The list holds while
// every one of them is as it was: a font added or removed changes its
// folder's modification time, a changed configuration file its size or its
// times. The lister takes them as it lists; the program keeps them with the
// list, and looks at them again before it asks for another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/system.h"

namespace quillery::fonts {

struct Stamp {
  std::string path;
  bool present = false;
  FileStamp file;

  // The status of `path` now.
  static Stamp of(std::string path);
  // Whether it tells every change made after `moment` (nanoseconds since
  // 1970): its times are older than that by kStampSlack, or it is absent.
  bool settledAt(std::int64_t moment) const;

  bool operator==(const Stamp&) const = default;
};

// Whether every one of `stamps` is as it was taken.
bool stillHold(const std::vector<Stamp>& stamps);

// A stamp as bytes, on the lister's wire and in the program's memory of its
// last list: a presence byte, the five numbers as eight bytes each (least
// significant first), then the path. decodeStamp takes only what
// encodeStamp makes.
std::string encodeStamp(const Stamp& stamp);
std::optional<Stamp> decodeStamp(std::string_view bytes);

}  // namespace quillery::fonts
