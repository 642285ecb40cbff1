// The program's fixed values. Each is defined here and nowhere else.
#pragma once

#include <array>
#include <string_view>

namespace quillery {

// What --version prints and the local API reports; another running copy must
// report the same to count as this very program.
inline constexpr std::string_view kVersion = "0.1.3";

// The service's origins: its https origin (the default site) and the same
// origin with the www. host. Pages of both may always read the local API.
inline constexpr std::string_view kDefaultSite = "https://quillery.app";
inline constexpr std::array<std::string_view, 2> kBuiltInOrigins{kDefaultSite, "https://www.quillery.app"};

// Labels of the login item and of the agent the command line registers.
inline constexpr std::string_view kHelperLabel = "app.quillery.helper";
inline constexpr std::string_view kConnectLabel = "app.quillery.connect";

// Ports on the loopback address, in the order of trying. --port replaces the
// HTTP ones only.
inline constexpr std::array<int, 3> kHttpPorts{36687, 36688, 36689};
inline constexpr std::array<int, 3> kHttpsPorts{36690, 36691, 36692};

}  // namespace quillery
