// Where a face came from: its origin ("own", "optional", "system" or empty)
// and a short label, from the file's path on each system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fonts/records.h"

namespace quillery::fonts {

// (origin, source) of a face at `path` whose family name is `name`.
std::pair<std::string, std::string> SourceOf(const std::string& path, const Env& env, const std::string& name,
                                             const std::optional<OSLists>& lists);

// The name of the application folder right after the first `marker` in
// `path` (up to the next "/" or "\\"), or empty when `marker` is not there.
std::string appIn(std::string_view path, std::string_view marker);

}  // namespace quillery::fonts
