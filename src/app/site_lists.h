// The site's list of the font families that come with an operating system,
// "/os-fonts.json". The catalogue needs it for Windows only.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "fonts/records.h"

namespace quillery::app {

// Request and body together; the scan waits for this.
inline constexpr std::chrono::milliseconds kSiteListsTimeLimit{10'000};
// More than a list of family names ever needs.
inline constexpr std::size_t kSiteListsBodyLimit = 4 * 1024 * 1024;

// GET site + "/os-fonts.json", within `limit`. Never fails: a transport
// failure, a status other than 200, or a body whose first JSON value is not
// such a list (including one cut off by the size limit) gives nothing.
std::optional<fonts::OSLists> siteLists(const std::string& site,
                                        std::chrono::milliseconds limit = kSiteListsTimeLimit);

// The lists held by the first JSON value of `body`; whatever follows that
// value is not read. The top value must be an object (or null: no lists);
// "windows" an object (or null), its "system" and "optional" arrays of
// strings (or null: empty). Other members are ignored; any other type gives
// nothing.
std::optional<fonts::OSLists> listsOf(std::string_view body);

}  // namespace quillery::app
