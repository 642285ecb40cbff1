// The application shell's shared record, made once per process by the entry
// and handed by reference to every flow, and the start-up facts it is made of.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "base/clock.h"
#include "base/process.h"
#include "fonts/fontconfig.h"
#include "fonts/records.h"

namespace quillery::app {

// Where the shell's messages go. The mode sets the sink once (the activity
// log writes dated lines to its file); until then messages go nowhere.
struct Logger {
  std::function<void(std::string_view message)> sink;

  void print(std::string_view message) const {
    if (sink) sink(message);
  }
};

struct App {
  std::string site;                  // --origin without trailing "/"; the Fonts page is site + "/app/fonts/"
  std::vector<std::string> origins;  // origins whose pages may read the local API
  std::vector<int> ports;            // HTTP ports in the order of trying
  fonts::Env env;
  std::string data;  // the data folder (dataDir of env)
  Logger log;
  bool quiet = false;
  // Every system tool the shell starts goes through this runner: the system's
  // in the program, a fake in tests. Never null in an App made by appOf.
  const ToolRunner* tools = nullptr;
  // Makes what asks fontconfig for its list (on Linux): the program's own
  // lister process in the program, a fake in tests. Empty: the folders are
  // walked instead.
  std::function<std::unique_ptr<fonts::FontconfigSource>()> fontconfig;
  // Every wait of the shell's flows (between retries, until a deadline).
  const Clock* clock = &systemClock();
};

// The computer the program runs on: the system it was built for, HOME, and
// every variable of the process environment.
fonts::Env environment();
// The same from an explicit list of "name=value" entries (null-terminated, as
// environ). Entries without "=", or starting with it, are skipped; of two
// entries with one name the later wins. Home is HOME's value, empty when unset.
fonts::Env environmentOf(std::string os, const char* const* entries);

// The data folder of env's desktop (see desktop.h): on a Linux desktop
// $XDG_DATA_HOME/quillery-helper (by default ~/.local/share/quillery-helper),
// elsewhere home/Library/Application Support/Quillery Helper; a relative path
// when there is no home folder.
std::string dataDir(const fonts::Env& env);

// --origin without its trailing slashes.
std::string siteOf(std::string_view origin);

// The fonts page of a site.
std::string fontsPage(std::string_view site);

// The record for every mode but --version and --list, starting its tools
// through `tools`, which must outlive it.
App appOf(const Options& options, fonts::Env env, const ToolRunner& tools);

// The app bundle (a folder ending in ".app" whose Contents/MacOS holds the
// running executable), or empty when the program does not run from one.
std::string bundlePath();
// The same for an executable path as the system reported it: a relative one
// counts from `workingFolder` (after a leading "./" is removed; empty when it
// could not be read), symbolic links are resolved where they can be.
std::string bundleOf(std::string_view executable, std::string_view workingFolder);

}  // namespace quillery::app
