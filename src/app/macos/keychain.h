// The local certificate's trust on a Mac: added to the person's login
// keychain through the security tool, and taken out of it again.
#pragma once

#include <openssl/types.h>

#include "app/app.h"
#include "base/error.h"

namespace quillery::app {

// Makes a new pair, has the system trust it through the security tool and
// puts it in place of the data folder's pair, deleting the old certificate
// from the keychain. On failure the data folder's pair is as it was and the
// new certificate is taken out of the keychain again.
Expected<void> trustNewCertificate(const App& app);

// Takes the certificate out of the login keychain; the result is ignored.
void deleteCertificate(const App& app, X509* certificate);

}  // namespace quillery::app
