// The serving loop: the one API server of the process on the first free
// loopback HTTP port (waiting while other programs hold them), HTTPS beside
// it while a trusted certificate exists, the pid file, and the activity log.
#pragma once

#include <chrono>
#include "base/stop.h"
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/timers.h"

namespace quillery::app {

// Between two attempts to take an HTTP port.
inline constexpr std::chrono::seconds kPortRetry{15};

// How the catalogue was read, for the start-up line, by the body's
// "read_from" value.
std::string_view readFromDescription(std::string_view readFrom);

// Serves until SIGINT or SIGTERM; then those two have their default effect
// again. With `open`, `url` is opened in the browser once this copy serves,
// or at once when another copy of this program runs already.
void run(App& app, bool open, const std::string& url);

// The loop itself, until `stop`. Every wait for time goes through `timers`.
void serveUntil(StopToken stop, App& app, bool open, const std::string& url, Timers& timers);

}  // namespace quillery::app
