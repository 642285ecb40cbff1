// What the opened app does: find its background copy running and show the
// running dialog, or set itself up (certificate, login item) and hand the
// pages over to the background copy, serving them itself until it answers.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/cert.h"
#include "helper/hello.h"

namespace quillery::app {

// How the opened app reaches what lies outside it: the background copy's
// hello answers and signals, and the certificate in the keychain. The
// program uses the real ones; tests replace members.
struct Reach {
  std::function<std::optional<helper::Hello>(int port, std::chrono::milliseconds limit)> hello;
  std::function<std::optional<helper::Hello>(int port, const X509* leaf, std::chrono::milliseconds limit)>
      helloOverTLS;
  std::function<TlsCertificateRef(const App& app)> certificate;
  std::function<Expected<void>(const App& app)> trustNew;
  std::function<void(const App& app, int signal)> signal;
  // Stops the running copy named by the pid file, as the uninstall does.
  std::function<void(const App& app)> stop;
};
Reach systemReach();

// The set-up of an app opened from its bundle, or on a Linux desktop from
// the installed program (`bundle` is then its path: see Desktop::program),
// which registers the autostart entry and starts the background copy. Empty
// `bundle`: nothing to set up. `stopped` when the person was told to move
// the app first: the app then ends without serving.
struct SetUpOutcome {
  bool registered = false;
  bool stopped = false;
  std::optional<Error> error;
};
SetUpOutcome setUp(App& app, const Reach& reach, const std::string& bundle);

// Offers the certificate unless one is in use or the person said Not Now
// before; every outcome is logged and none stops the set-up.
void setUpCertificate(App& app, const Reach& reach);

// The certificate question: true only for Continue.
bool askHTTPS(const App& app);

// Whether a helper answers on one of `ports` before `limit` passes. A copy of
// this app of another version does not count; a helper of another kind does.
bool waitForHelper(const App& app, const Reach& reach, std::span<const int> ports, std::chrono::milliseconds limit);

// The running dialog, once, and what its buttons do.
void whileRunning(App& app, const Reach& reach, const std::string& fontsPage);

// The remove question; Remove takes everything away and always says so.
void removeAsked(App& app, const Reach& reach);

// Makes and trusts a new certificate and has the background copy use it;
// true when the certificate is trusted.
bool setUpSafari(App& app, const Reach& reach);

// Whether `version` ("0.1.2") comes before `than` ("0.1.3"), number by
// number; false when either is not such a version.
bool olderVersion(std::string_view version, std::string_view than);

// The opened app's flow with the given reach and bundle; the exit status.
int defaultFlowWith(App& app, const Reach& reach, const std::string& bundle, bool open);

}  // namespace quillery::app
