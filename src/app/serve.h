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
// or at once when another copy of this program runs already. False when the
// descriptor limit leaves too few to serve (the log says so): nothing was
// served then.
bool run(App& app, bool open, const std::string& url);

// The loop itself, until `stop`. Every wait for time goes through `timers`.
// False, at once, when the descriptor limit leaves too few to serve.
bool serveUntil(StopToken stop, App& app, bool open, const std::string& url, Timers& timers);

// What serving takes beyond the descriptors open when the loop begins: its
// own, fontconfig's lister's, and twice what the catalogue, a page and a
// scan's folder walks hold beside the scan's readers, which take half of
// what is free when a scan begins.
inline constexpr std::size_t kLeastDescriptors =
    2 +       // the pipe that signals are told through
    3 +       // an I/O context's reactor (epoll, eventfd, timerfd)
    2 +       // the HTTP and HTTPS listeners
    4 +       // fontconfig's lister: its two pipes, and two more while it starts
    2 * (1 +  // the catalogue's sealed answer
         2 +  // a page: its connection and the font file it asks for
         2);  // a scan's two folder walks

}  // namespace quillery::app
