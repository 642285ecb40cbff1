// The local API server: answers every request of the service's pages on
// whichever listener it arrived (plain HTTP or HTTPS), keeps the last scan of
// the installed fonts and lets at most one scan run at a time.
//
// A test builds a Helper with New and a stand-in Scan, opens a listener with
// Listen({0}) (any free port), runs Serve on a thread of its own and stops it
// through the StopSource whose token it passed:
//
//   auto helper = New({.Scan = fixture, .Origins = {{"http://test.example"}}});
//   auto listened = Listen(std::vector<int>{0});
//   StopSource stop;
//   std::thread server([&] { helper->Serve(stop.get_token(), std::move(*listened.listener)); });
//   ... requests to 127.0.0.1:listened.port ...
//   stop.request_stop(); server.join();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/stop.h"
#include "fonts/reads.h"
#include "fonts/records.h"
#include "helper/answer.h"
#include "helper/body.h"
#include "helper/listen.h"
#include "helper/request.h"
#include "helper/sealed_bytes.h"
#include "helper/tls.h"

namespace quillery::helper {

// What the Log hook is told: the number of families of a catalogue read
// ("list"), or the face whose record or file is sent ("record", "file").
using LogValue = std::variant<std::int64_t, fonts::FaceRef>;
using LogHook = std::function<void(std::string_view kind, const LogValue& value)>;

// The per-face reads; the program always uses those of the catalogue.
struct FaceReads {
  std::function<std::optional<std::vector<std::string>>(const fonts::Face&)> features;
  std::function<std::optional<std::vector<std::uint8_t>>(const fonts::Face&)> record;
  std::function<std::optional<fonts::FaceFile>(const fonts::Face&)> file;
};

// Time limits and sizes of the HTTP server; tests shorten them.
struct Limits {
  std::chrono::milliseconds headers{10'000};  // from the first byte (or the accept) to the end of the headers
  // A keep-alive connection waiting for its next request, and a client
  // taking no byte of its answer.
  std::chrono::milliseconds idle{60'000};
  std::size_t headerBytes = 1024 * 1024;      // the largest request head
  // What the read buffers of all connections together may hold: 64 heads of
  // the largest size. A head that would take them past it is answered 431;
  // buffers over 64 KiB may take only seven eighths of it, the rest is kept
  // for small heads (see HeadCharge).
  std::size_t headerBytesTotal = 64 * 1024 * 1024;
  // Descriptors that connections may hold at once over all listeners (each
  // its socket, and a font file while its answer is under way), beyond
  // which new ones come in through the reserve below; 0: what the
  // descriptor limit leaves once a reserve for the scans and the file reads
  // and the places below are kept.
  std::size_t connections = 0;
  // Places beyond `connections` for new connections at the cap, each until
  // its first head: one that sends it stays and makes room (see
  // accept_loop.cpp), one that sends nothing within the silent grace is
  // closed. Font files count against the cap and these places together; 0:
  // at the cap new connections wait to be accepted.
  std::size_t reserve = 8;
  // How long a font file's answer waits for a place under that bound before
  // it is answered as a file that cannot be read.
  std::chrono::milliseconds fileWait{2'000};
  std::chrono::milliseconds grace{2'000};     // busy connections may finish after a stop
};

using SteadyClock = std::chrono::steady_clock;

struct Options {
  std::function<fonts::Result()> Scan;  // required
  // Origins whose pages may read the API, compared exactly; absent: the
  // service's two built-in origins.
  std::optional<std::vector<std::string>> Origins;
  std::string Version;
  std::string Kind;  // empty: hello leaves "kind" out
  bool Background = false;
  LogHook Log;  // called from several requests at once; absent: nothing is told
  std::chrono::milliseconds MaxAge{0};  // zero: 15 seconds

  // Seams for tests; the program leaves them empty. Ages are measured on the
  // monotonic clock, so a change of the wall clock never keeps a scan alive;
  // `now` is the clock of the scans' ages and of a silent connection's grace
  // at the connection cap.
  std::function<SteadyClock::time_point()> now;
  FaceReads reads;
  Limits limits;
  unsigned ioThreads = 0;  // 0: one per hardware thread, at least 2, as the free descriptors allow
  // Takes one pending connection from the listening socket: a descriptor
  // (non-blocking, close-on-exec), or -1 with errno set. Tests make it fail.
  std::function<int(int listener)> accept;
  // Told after each piece of a font file's answer has gone to the socket,
  // with the body's bytes sent so far.
  std::function<void(std::uint64_t sent)> filePieceSent;
};

// One finished scan, replaced as a whole and never changed.
struct State {
  SteadyClock::time_point at;
  std::string os;              // the body's "os"
  std::int64_t families = 0;   // the body's number of families
  std::int64_t faces = 0;      // faces over all families of the body
  std::string readFrom;        // the body's "read_from"
  std::shared_ptr<const SealedBytes> fontsAnswer;  // the whole /v1/fonts answer, encoded once
  std::shared_ptr<const FaceMap> byID;             // never null
  // The scan the answer was made from: a rescan whose result lists the same
  // (sameListing) takes the answer and the map above instead of making them.
  std::shared_ptr<const fonts::Result> result;
};
using StatePtr = std::shared_ptr<const State>;

class Runtime;

// The catalogue's cache and the routes; the connections run on its Runtime
// (runtime.h), which the serves below start on.
class Helper {
 public:
  explicit Helper(Options options);
  // Waits up to the grace period for busy connections, then stops every
  // connection. Every serve must have returned first.
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // The last scan, or a new one when there is none, it is MaxAge old or
  // `fresh` is set; a read that finds a scan running waits for it, fresh or
  // not. A Scan whose result left something unread replaces nothing: its
  // caller and waiters get the previous state (or null). So do the waiters
  // of a Scan that threw; the thrower's own caller gets the exception.
  StatePtr read(bool fresh);
  // The last scan or null, without scanning.
  StatePtr last() const;
  bool allowed(std::string_view origin) const;
  // How many reads wait for the scan now running (0 when none runs).
  std::size_t waiting() const;
  // Connections open now over all listeners, and the bytes their read
  // buffers hold.
  std::size_t connections() const;
  std::size_t headBytes() const;
  // Connections between a request's head and the end of its answer.
  std::size_t busy() const;
  // Font file answers waiting for a place under the connection cap.
  std::size_t filesWaiting() const;

  // The answer to one request; `request` must outlive the await. Runs
  // blocking work off the caller's executor.
  boost::asio::awaitable<Answer> ServeHTTP(const Request& request);

  // Serve plain HTTP (no certificate) or HTTPS with a fixed certificate on
  // `listener` until `stop` is requested. Returns no error when the stop
  // closed the listener, else the error that ended accepting.
  Expected<void> Serve(StopToken stop, Listener listener, CertificatePtr certificate = nullptr);
  // HTTPS with the certificate `getter` gives at each handshake.
  Expected<void> ServeTLS(StopToken stop, Listener listener, CertificateGetter getter);

  const Options& options() const { return opts_; }

 private:
  struct Pending;

  Expected<void> serve(StopToken stop, Listener listener, CertificateGetter getter);
  StatePtr scan(const std::shared_ptr<Pending>& pending);
  void finish(const std::shared_ptr<Pending>& pending, StatePtr state);
  boost::asio::awaitable<StatePtr> readAsync(bool fresh);
  // Both add to `answer`, which holds the headers set before the routes.
  boost::asio::awaitable<void> route(const Request& request, Answer& answer);
  boost::asio::awaitable<void> faceRoute(Answer& answer, std::string_view kind, std::string_view id);
  // Takes a place under the connection cap for a font file's descriptor,
  // waiting up to Limits::fileWait for one; false when none came.
  boost::asio::awaitable<bool> filePlace();
  SteadyClock::time_point now() const;

  Options opts_;
  std::vector<std::string> origins_;

  mutable std::mutex mu_;  // guards state_ and reading_ only
  StatePtr state_;
  std::shared_ptr<Pending> reading_;

  // Last, so that it goes first: the connections and blocking work it still
  // holds are dropped while everything they point at stands.
  std::unique_ptr<Runtime> runtime_;
};

// A Helper with the defaults filled in.
std::unique_ptr<Helper> New(Options options);

}  // namespace quillery::helper
