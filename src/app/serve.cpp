#include "app/serve.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/cert.h"
#include "app/desktop.h"
#include "app/files.h"
#include "app/flows.h"
#include "app/log.h"
#include "app/running.h"
#include "app/signal_watch.h"
#include "app/site_lists.h"
#include "base/constants.h"
#include "fonts/descriptors.h"
#include "fonts/installed.h"
#include "fonts/scan.h"
#include "helper/helper.h"
#include "helper/listen.h"

namespace quillery::app {

namespace {

// What the loop waits for: the stop, a request to read the certificate
// again (SIGUSR1; one pending at most), or the end of a wait for a port.
class Events {
 public:
  enum Kind { kStop, kReload, kRetry };

  void post(Kind kind) {
    {
      std::lock_guard lock(mutex_);
      pending_[kind] = true;
    }
    changed_.notify_all();
  }

  // The first of `kinds` that is pending, the stop before the others; the
  // stop stays pending once it came.
  Kind wait(std::initializer_list<Kind> kinds) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (pending_[kStop]) return kStop;
      for (const Kind kind : kinds) {
        if (pending_[kind]) {
          pending_[kind] = false;
          return kind;
        }
      }
      changed_.wait(lock);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_[3] = {false, false, false};
};

std::string portList(std::span<const int> ports) {
  std::string text = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) text += ' ';
    text += std::to_string(ports[i]);
  }
  return text + "]";
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) text += separator;
    text += texts[i];
  }
  return text;
}

// The pid file from the start of the loop to its end: it names this process,
// and on the way out it is removed, but only while it still names this
// process (a copy started later may have claimed it since).
class PidFile {
 public:
  explicit PidFile(const App& app) : path_(pidFile(app)) {
    Expected<std::string> before = claimPidFile(path_);
    if (!before) {
      app.log.print("The pid file was not written (" + before.error().text +
                    "): other copies of the program cannot signal or stop this one.");
      return;
    }
    claimed_ = true;
    before_ = std::move(*before);
  }
  ~PidFile() {
    if (claimed_) releasePidFile(path_, handBack_ ? before_ : std::string());
  }
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  // This copy stops because another copy of the app serves already: the file
  // goes back to naming that copy, or set-up could no longer signal it and
  // uninstall could no longer stop it.
  void handBack() { handBack_ = true; }

 private:
  std::string path_;
  bool claimed_ = false;
  std::string before_;  // what the file held before this copy claimed it
  bool handBack_ = false;
};

// Everything the loop shares with the server's tasks. Members are destroyed
// in reverse order: the servers first, then the helper, the batch last.
class Loop {
 public:
  Loop(App& app, Timers& timers) : app_(app), batch_(newBatch(app.log, timers)) {
    if (app_.fontconfig) fontconfig_ = app_.fontconfig();
    helper::Options options;
    options.Scan = [this] { return scanInstalled(); };
    options.Origins = app_.origins;
    options.Version = std::string(kVersion);
    options.Kind = "app";
    options.Background = true;
    options.Log = [this](std::string_view kind, const helper::LogValue& value) { noteRead(kind, value); };
    helper_ = helper::New(std::move(options));
  }

  ~Loop() { stop(); }

  // Ends the servers (busy connections get their grace period) and then
  // writes the reads the batch holds, so that nothing comes after the stop's
  // own line. Once is enough; later calls find nothing to do.
  void stop() {
    stopScans();
    servers_.request_stop();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    {
      // A request still finishing on the helper's tasks (one that waited
      // for the scan just stopped) says nothing more.
      std::lock_guard lock(readsMutex_);
      stopped_ = true;
    }
    batch_->close();
  }

  // Ends the scan running now, and any later one, at once: its tool is
  // killed and its files are left unread, so that the helper keeps its last
  // whole scan and the stop is not held up.
  void stopScans() { scans_.request_stop(); }

  fonts::Result scanInstalled() {
    std::optional<fonts::OSLists> lists;
    if (app_.env.OS == "windows") {
      std::lock_guard lock(listsMutex_);
      // Asked again at the next scan until the site answers once.
      if (!lists_) lists_ = siteLists(app_.site);
      lists = lists_;
    }
    // fontconfig is asked first, so that the descriptors a lister started
    // for it holds are counted before the scan sizes its readers by what
    // is free.
    fonts::BeginInstalled(app_.env, fontconfig_.get());
    // Scans give way to the threads answering the pages, and take from the
    // last scan the files that have not changed since (the helper runs one
    // scan at a time).
    fonts::ScanOptions options;
    options.background = true;
    options.memory = &memory_;
    options.stop = scans_.get_token();
    fonts::Scanner scanner(lists, app_.env, options);
    const fonts::InstalledList installed =
        fonts::Installed(app_.env, *app_.tools, fontconfig_.get(), scanner.early(), scans_.get_token());
    if (!installed.fontconfigFailed.empty()) {
      app_.log.print("Fontconfig did not list the fonts (" + installed.fontconfigFailed +
                     "): the font folders were read instead.");
    }
    return scanner.finish(installed);
  }

  void noteRead(std::string_view kind, const helper::LogValue& value) {
    std::lock_guard lock(readsMutex_);
    if (stopped_) return;
    if (kind == "list") {
      if (const auto* families = std::get_if<std::int64_t>(&value)) {
        app_.log.print("The page read the list of installed fonts (" + std::to_string(*families) + " families).");
      }
      return;
    }
    if (const auto* face = std::get_if<fonts::FaceRef>(&value); face != nullptr && *face) {
      batch_->add(kind, faceName(**face));
    }
  }

  helper::Helper& helper() { return *helper_; }

  void serveHTTP(helper::Listener listener) {
    threads_.emplace_back([this, listener = std::move(listener)]() mutable {
      (void)helper().Serve(servers_.get_token(), std::move(listener));
    });
  }

  // Puts the current trusted certificate into use and opens the HTTPS
  // listener if it is not open yet. Off when there is no certificate to use;
  // on (with httpsPort() still 0) when no HTTPS port could be taken.
  bool refreshHTTPS() {
    const TlsCertificateRef loaded = tlsCertificate(app_);
    if (!loaded) return false;
    current_.store(std::make_shared<const helper::Certificate>(helper::Certificate{loaded->leaf, loaded->key}));
    if (httpsPort_ != 0) return true;
    helper::Listened listened = helper::Listen(kHttpsPorts);
    if (!listened.listener) return true;
    httpsPort_ = listened.port;
    threads_.emplace_back([this, listener = std::move(*listened.listener)]() mutable {
      (void)helper().ServeTLS(servers_.get_token(), std::move(listener), [this] { return current_.load(); });
    });
    return true;
  }

  int httpsPort() const { return httpsPort_; }

 private:
  App& app_;
  std::shared_ptr<Batch> batch_;
  std::mutex listsMutex_;
  std::optional<fonts::OSLists> lists_;
  fonts::ScanMemory memory_;  // the last scan's files, for the next one
  // Kept between scans, so that fontconfig's list is made again only when
  // something it reads has changed.
  std::unique_ptr<fonts::FontconfigSource> fontconfig_;
  StopSource scans_;
  std::mutex readsMutex_;  // over stopped_, held while a read is told
  bool stopped_ = false;
  helper::CertificateSlot current_;
  int httpsPort_ = 0;  // read and written by the loop's own thread only
  std::unique_ptr<helper::Helper> helper_;
  StopSource servers_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::string_view readFromDescription(std::string_view readFrom) {
  if (readFrom == "coretext") return "Core Text: the list programs and browsers on this Mac see";
  if (readFrom == "fontconfig") return "fontconfig";
  if (readFrom == "registry") return "the font folders and the registry of Windows";
  return "the font folders";
}

bool serveUntil(StopToken stop, App& app, bool open, const std::string& url, Timers& timers) {
  // Checked before anything is opened: under a lower limit the server would
  // listen without a descriptor left for a page, or find none for its own
  // I/O context.
  if (fonts::freeDescriptors() < kLeastDescriptors) {
    app.log.print("The limit of " + std::to_string(fonts::descriptorsAllowed()) +
                  " open files is too low to serve the pages: this one stops.");
    return false;
  }
  auto events = std::make_shared<Events>();
  const SignalWatch reload(SIGUSR1, [events] { events->post(Events::kReload); });
  const StopCallback stopped(stop, [events] { events->post(Events::kStop); });
  PidFile pid(app);
  Loop loop(app, timers);
  const StopCallback scansStopped(stop, [&loop] { loop.stopScans(); });

  std::string lastRetry;
  std::optional<helper::Listener> listener;
  for (;;) {
    helper::Listened listened = helper::Listen(app.ports);
    if (listened.listener) {
      listener = std::move(listened.listener);
      break;
    }
    std::string message;
    if (listened.hello && listened.hello->Kind == "app") {
      app.log.print("Quillery Helper runs already (port " + std::to_string(listened.hello->Port) +
                    "): this one stops.");
      pid.handBack();
      if (open) desktopFor(app.env).openURL(app, url);
      return true;
    }
    if (listened.hello) {
      message = "Another Quillery helper runs on port " + std::to_string(listened.hello->Port) +
                ", probably in a Terminal window: this one starts once it stops.";
    } else {
      message = "Ports " + portList(app.ports) + " are taken by other programs: trying again every 15 seconds.";
    }
    if (message != lastRetry) app.log.print(message);
    lastRetry = message;
    timers.after(kPortRetry, [events] { events->post(Events::kRetry); });
    if (events->wait({Events::kRetry}) == Events::kStop) return true;
  }
  const int httpPort = listener->port();
  loop.serveHTTP(std::move(*listener));

  const std::string remark = loop.refreshHTTPS() && loop.httpsPort() != 0
                                 ? ", and over HTTPS on port " + std::to_string(loop.httpsPort()) + " (Safari)"
                                 : std::string();
  {
    // Let go once told: the helper keeps only the latest scan, and this one
    // would otherwise outlive every rescan.
    const helper::StatePtr state = loop.helper().read(true);
    if (stop.stop_requested()) {
      // Stopped during the first scan, which was cut short: nothing started.
      loop.stop();
      app.log.print("Stopped.");
      return true;
    }
    const std::int64_t families = state ? state->families : 0;
    const std::int64_t faces = state ? state->faces : 0;
    app.log.print("Started (version " + std::string(kVersion) + "): " + std::to_string(families) +
                  " font families (" + std::to_string(faces) + " fonts) found, read through " +
                  std::string(readFromDescription(state ? state->readFrom : "")) + ".");
  }
  app.log.print("Listening on port " + std::to_string(httpPort) + remark + ", for pages of " +
                joined(app.origins, ", ") + ".");
  if (open) desktopFor(app.env).openURL(app, url);

  for (;;) {
    if (events->wait({Events::kReload}) == Events::kStop) {
      loop.stop();
      app.log.print("Stopped.");
      return true;
    }
    if (!loop.refreshHTTPS()) {
      app.log.print(
          "Asked to read the HTTPS certificate again: there is none to use (none, not trusted, or less than a "
          "month left).");
    } else if (loop.httpsPort() != 0) {
      app.log.print("Read the HTTPS certificate again: over HTTPS on port " + std::to_string(loop.httpsPort()) +
                    " (Safari) with it.");
    } else {
      app.log.print("Read the HTTPS certificate again, but ports " + portList(kHttpsPorts) +
                    " are taken by other programs: no HTTPS.");
    }
  }
}

bool run(App& app, bool open, const std::string& url) {
  StopSource stop;
  const SignalWatch interrupt(SIGINT, [&stop] { stop.request_stop(); });
  const SignalWatch terminate(SIGTERM, [&stop] { stop.request_stop(); });
  // The terminal it was started from closed: a stop like any other.
  const SignalWatch hangUp(SIGHUP, [&stop] { stop.request_stop(); });
  ThreadTimers timers;
  return serveUntil(stop.get_token(), app, open, url, timers);
}

int serveFlow(App& app) {
  makeOwnFolder(app.data);
  app.log = openLog(app.env, true);
  return run(app, false, fontsPage(app.site)) ? 0 : 1;
}

}  // namespace quillery::app
