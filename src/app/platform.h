// What differs between the systems the shell is built for. One source file
// per system (platform_linux.cpp, platform_macos.cpp), chosen at build time.
#pragma once

#include <string>
#include <string_view>

#include <openssl/types.h>

#include "base/process.h"

namespace quillery::app {

// "macos", "windows" or "linux": the system the program was built for.
std::string_view osName();

// The running executable's path as the system reports it; may be relative
// (counting from the working folder at start) or empty when unknown.
std::string executablePath();

// Opens `address` in the person's browser (/usr/bin/open on a Mac,
// /usr/bin/xdg-open elsewhere), started detached through `tools`; returns at
// once and ignores every failure.
void openURL(const ToolRunner& tools, const std::string& address);

// Whether the system's own verification and trust store accept `certificate`
// for a TLS server at 127.0.0.1 now, with no intermediates. On a Mac that
// honours the login keychain's trust settings; elsewhere OpenSSL's default
// store (SSL_CERT_FILE and SSL_CERT_DIR when set). Null is not trusted.
bool trusted(X509* certificate);

// Whether `psOutput`, what "/bin/ps -o comm= -p N" printed, names a copy of
// this program: "Quillery Helper" on a Mac (the app's executable); elsewhere
// also this process's own command name, as ps cuts it.
bool isThisProgram(std::string_view psOutput);

}  // namespace quillery::app
