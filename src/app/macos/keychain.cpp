/*
 * Replaces the local certificate in steps that can be undone: a pair is made in a temporary
 * folder, trusted through the security tool, checked, and only then put into the data folder. The
 * old certificate leaves the keychain last, once its successor is in place. From the trust call
 * on, failures are gathered in one result, so a single deletion at the end covers them.
 */
#include "app/macos/keychain.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "app/cert.h"
#include "app/files.h"
#include "app/places.h"
#include "app/platform.h"
#include "base/text.h"

namespace quillery::app {

namespace {

// The person types the keychain password while the trust call runs.
constexpr std::chrono::minutes kTrustDeadline{10};
constexpr std::chrono::seconds kDeleteDeadline{30};

constexpr const char* kSecurity = "/usr/bin/security";

// Removes a folder with everything in it when the scope ends.
struct RemoveTree {
  std::string path;
  ~RemoveTree() {
    // With an error code, a file that cannot be removed does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

std::string statusText(const ToolOutput& output) {
  // A negative status is no exit code, so it gets words instead of a number.
  if (output.status < 0) return "stopped at the deadline or by a signal";
  return "exit status " + std::to_string(output.status);
}
}  // namespace

void deleteCertificate(const App& app, X509* certificate) {
  if (certificate == nullptr) return;
  (void)app.tools->run(kSecurity, {"delete-certificate", "-Z", fingerprint(certificate), keychain(app)},
                  kDeleteDeadline);
}

Expected<void> trustNewCertificate(const App& app) {
  makeFolders(app.data);
  struct stat status {};
  // This check, not the outcome of makeFolders, decides whether to go on; a link to a folder
  // passes.
  if (::stat(app.data.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return fail("could not make the data folder " + app.data);
  }
  std::string pattern = newCertificateTemplate(app);
  // mkdtemp writes the folder's real name into `pattern`, so the cleanup below must take it
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return fail("could not make a folder in " + app.data + ": " + osError(errno).text);
  const RemoveTree temporary{pattern};

  if (auto made = makeCertificate(temporary.path); !made) return made;
  // Kept in memory, so its fingerprint is at hand for the deletions whatever becomes of the files.
  const X509Ref fresh = readLeaf(temporary.path);
  if (!fresh) return fail("the new certificate could not be read back");

  Expected<void> result;
  auto ran = app.tools->run(kSecurity,
                       {"add-trusted-cert", "-r", "trustRoot", "-p", "ssl", "-k", keychain(app),
                        certFiles(temporary.path).certificate},
                       kTrustDeadline, Streams::kBoth);
  if (!ran) {
    result = fail(ran.error().text + ": ");
  } else if (ran->status != 0) {
    result = fail(statusText(*ran) + ": " + std::string(trimAsciiSpace(ran->out)));
  } else if (!trusted(fresh.get())) {
    result = fail("added, but macOS does not vouch for it");
  } else {
    // Read before the new pair takes its place; it is null when there was no readable certificate.
    const X509Ref old = readLeaf(app.data);
    result = placeCertificate(temporary.path, app.data);
    // With equal fingerprints, this would delete the certificate just trusted.
    if (result && old && fingerprint(old.get()) != fingerprint(fresh.get())) deleteCertificate(app, old.get());
  }
  // Added to the keychain but not put in place: it must not stay there.
  if (!result) deleteCertificate(app, fresh.get());
  return result;
}

}  // namespace quillery::app
