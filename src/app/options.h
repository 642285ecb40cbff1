// The command line. Its syntax and messages are those of Go's flag package,
// which the program's users and scripts already know: one dash or two, a
// value after "=" or as the next argument, on/off options switched on by
// their bare name, reading stops at "--" or the first argument that is not
// an option.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/constants.h"
#include "base/error.h"

namespace quillery::app {

// The values of --allow-origin, in the order given.
class Origins {
 public:
  // Adds one origin: every trailing "/" is removed and the rest must be
  // http or https, "://" and a host (with its port), nothing more. Fails with
  // "an origin such as http://localhost:8787, not <trimmed value>".
  Expected<void> Set(std::string_view value);
  // The entries joined by ","; empty for no entry.
  std::string String() const;

  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

struct Options {
  bool serve = false;
  bool noOpen = false;
  bool uninstall = false;
  bool quiet = false;
  std::string origin{kDefaultSite};
  std::int64_t port = 0;  // 0: the built-in HTTP ports
  bool version = false;
  bool list = false;
  Origins allowOrigins;
};

// Why reading the command line gave no options: help was asked for (status
// 0) or the command line is wrong (status 2).
struct Stop {
  std::string message;  // the option reader's message, without line break; empty for help
  int status = 2;
  std::string text;     // everything for the standard error stream: message line and usage
};

// Reads `args`, the command line without the program's path. `program`
// names the program in the usage. Arguments starting with "-psn_" (the
// process serial number a Mac passes to an app opened from the Finder) are
// dropped before reading.
tl::expected<Options, Stop> readOptions(std::string_view program, std::vector<std::string> args);

// The usage that help and every command-line error print.
std::string usage(std::string_view program);

// Numbers and texts the way the option reader spells them in its messages.
// parseInteger reads a signed 64-bit number in decimal, or with a 0x, 0o, 0b
// or bare 0 prefix in another base, "_" allowed between digits after a
// prefix; fails with "parse error" or "value out of range".
Expected<std::int64_t> parseInteger(std::string_view text);
// quoted gives `text` in double quotes with Go's escapes (\", \\, \n, \x00,
// \u00a0 ...), as the messages show values.
std::string quoted(std::string_view text);

}  // namespace quillery::app
