#include "app/options.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <variant>

#include <re2/re2.h>

#include "base/text.h"
#include "base/utf8.h"

namespace quillery::app {

namespace {

// What an option writes into, and so how its value is read.
struct Switch {
  bool Options::*field;
};
struct Text {
  std::string Options::*field;
};
struct Integer {
  std::int64_t Options::*field;
  std::int64_t min;
  std::int64_t max;
};
struct List {
  Origins Options::*field;
};

struct OptionDef {
  std::string_view name;
  std::variant<Switch, Text, Integer, List> target;
  std::string_view help;
};

// In alphabetical order of name, the order of the usage.
const std::array<OptionDef, 9> kOptions{{
    {"allow-origin", List{&Options::allowOrigins}, "another origin that may read the helper (a test server)"},
    {"list", Switch{&Options::list},
     "print the installed fonts as the pages get them (GET /v1/fonts), and stop"},
    {"no-open", Switch{&Options::noOpen}, "do not open the Fonts page"},
    {"origin", Text{&Options::origin}, "the site"},
    // A port outside 0-65535 could never be listened on; the serving loop
    // would retry it for ever, so the command line refuses it.
    {"port", Integer{&Options::port, 0, 65535}, "one port to answer on instead of 36687-36689 (tests)"},
    {"quiet", Switch{&Options::quiet}, "with --uninstall: show no message (Windows' quiet uninstall)"},
    {"serve", Switch{&Options::serve}, "run as the login item does: answer the pages, open nothing"},
    {"uninstall", Switch{&Options::uninstall},
     "stop, and take the login item, the certificate and the app's files away"},
    {"version", Switch{&Options::version}, "print the version"},
}};

const OptionDef* find(std::string_view name) {
  for (const OptionDef& def : kOptions) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string_view typeWord(const OptionDef& def) {
  return std::visit(Overloaded{[](const Switch&) { return std::string_view{}; },
                               [](const Text&) { return std::string_view{"string"}; },
                               [](const Integer&) { return std::string_view{"int"}; },
                               [](const List&) { return std::string_view{"value"}; }},
                    def.target);
}

// " (default ...)" for an option whose default is not the zero value of its kind.
std::string shownDefault(const OptionDef& def) {
  static const Options defaults;
  return std::visit(
      Overloaded{[](const Switch& s) { return std::string(defaults.*s.field ? " (default true)" : ""); },
                 [](const Text& t) {
                   const std::string& value = defaults.*t.field;
                   return value.empty() ? std::string{} : " (default " + quoted(value) + ")";
                 },
                 [](const Integer& i) {
                   const std::int64_t value = defaults.*i.field;
                   return value == 0 ? std::string{} : " (default " + std::to_string(value) + ")";
                 },
                 [](const List& l) {
                   const std::string value = (defaults.*l.field).String();
                   return value.empty() ? std::string{} : " (default " + value + ")";
                 }},
      def.target);
}

std::optional<bool> parseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) return false;
  return std::nullopt;
}

// Underscores may only stand between digits, or between a base prefix and a
// digit, as in the language's integer literals.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (asciiLower(s[1]) == 'b' || asciiLower(s[1]) == 'o' || asciiLower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = asciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && asciiLower(c) >= 'a' && asciiLower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Stop stopWith(std::string_view program, std::string message) {
  Stop stop;
  stop.text = message + "\n" + usage(program);
  stop.message = std::move(message);
  stop.status = 2;
  return stop;
}

// Sets one option from its value; gives the message for a refused value.
std::optional<std::string> setValue(Options& options, const OptionDef& def, std::string_view name,
                                    const std::string& value) {
  const std::string refused = "invalid value " + quoted(value) + " for flag -" + std::string(name) + ": ";
  return std::visit(
      Overloaded{[&](const Switch& s) -> std::optional<std::string> {
                   const std::optional<bool> on = parseBool(value);
                   if (!on) return "invalid boolean value " + quoted(value) + " for -" + std::string(name) + ": parse error";
                   options.*s.field = *on;
                   return std::nullopt;
                 },
                 [&](const Text& t) -> std::optional<std::string> {
                   options.*t.field = value;
                   return std::nullopt;
                 },
                 [&](const Integer& i) -> std::optional<std::string> {
                   const Expected<std::int64_t> number = parseInteger(value);
                   if (!number) return refused + number.error().text;
                   if (*number < i.min || *number > i.max) return refused + "value out of range";
                   options.*i.field = *number;
                   return std::nullopt;
                 },
                 [&](const List& l) -> std::optional<std::string> {
                   const Expected<void> added = (options.*l.field).Set(value);
                   if (!added) return refused + added.error().text;
                   return std::nullopt;
                 }},
      def.target);
}

}  // namespace

Expected<void> Origins::Set(std::string_view value) {
  static const RE2 kOrigin("^https?://[^/\\s]+$");
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  if (!RE2::FullMatch(value, kOrigin)) {
    return fail("an origin such as http://localhost:8787, not " + std::string(value));
  }
  values_.emplace_back(value);
  return {};
}

std::string Origins::String() const {
  std::string out;
  for (const std::string& value : values_) {
    if (!out.empty()) out += ',';
    out += value;
  }
  return out;
}

std::string usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const OptionDef& def : kOptions) {
    out += "  -";
    out += def.name;
    if (const std::string_view word = typeWord(def); !word.empty()) {
      out += ' ';
      out += word;
    }
    out += "\n    \t";
    out += def.help;
    out += shownDefault(def);
    out += '\n';
  }
  return out;
}

tl::expected<Options, Stop> readOptions(std::string_view program, std::vector<std::string> args) {
  std::erase_if(args, [](const std::string& arg) { return arg.starts_with("-psn_"); });

  Options options;
  for (std::size_t next = 0; next < args.size();) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is not an option either
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return tl::unexpected(stopWith(program, "bad flag syntax: " + arg));
    }
    ++next;

    std::optional<std::string> value;
    if (const std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = std::string(name.substr(equals + 1));
      name = name.substr(0, equals);
    }

    const OptionDef* def = find(name);
    if (def == nullptr) {
      if (name == "help" || name == "h") return tl::unexpected(Stop{"", 0, usage(program)});
      return tl::unexpected(stopWith(program, "flag provided but not defined: -" + std::string(name)));
    }
    if (std::holds_alternative<Switch>(def->target)) {
      // An on/off option never takes the next argument as its value.
      if (!value) value = "true";
    } else if (!value) {
      if (next == args.size()) {
        return tl::unexpected(stopWith(program, "flag needs an argument: -" + std::string(name)));
      }
      value = args[next++];
    }
    if (std::optional<std::string> refused = setValue(options, *def, name, *value)) {
      return tl::unexpected(stopWith(program, std::move(*refused)));
    }
  }
  return options;
}

Expected<std::int64_t> parseInteger(std::string_view text) {
  const std::string_view whole = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return fail("parse error");

  unsigned base = 10;
  if (text[0] == '0') {
    // A base letter counts only with something after it; a bare 0 prefix is octal.
    const char letter = text.size() >= 3 ? asciiLower(text[1]) : '\0';
    const bool prefixed = letter == 'b' || letter == 'o' || letter == 'x';
    base = letter == 'b' ? 2 : letter == 'x' ? 16 : 8;
    text.remove_prefix(prefixed ? 2 : 1);
  }

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = kMax / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : text) {
    unsigned digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (asciiLower(c) >= 'a' && asciiLower(c) <= 'z') {
      digit = static_cast<unsigned>(asciiLower(c) - 'a') + 10;
    } else {
      return fail("parse error");
    }
    if (digit >= base) return fail("parse error");
    if (n >= cutoff) return fail("value out of range");
    n *= base;
    if (n > kMax - digit) return fail("value out of range");
    n += digit;
  }
  if (underscores && !underscoresOK(whole)) return fail("parse error");

  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the most negative value
  if (!negative && n >= kLimit) return fail("value out of range");
  if (negative && n > kLimit) return fail("value out of range");
  // Negating in unsigned arithmetic also covers -2^63, which has no positive twin.
  return negative ? static_cast<std::int64_t>(~n + 1) : static_cast<std::int64_t>(n);
}

namespace {

// Characters shown as they are: Go's unicode.IsPrint, close enough for
// messages. Controls, spaces other than U+0020, format characters, private
// use and noncharacters are escaped.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0xA0 || c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
      (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x2064) || c == 0x3000 || c == 0xFEFF) {
    return false;
  }
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF) || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  return true;
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    bool valid = true;
    const char32_t c = nextChar(text, at, &valid);
    if (!valid) {
      // Each byte of a broken sequence on its own, as \xNN.
      for (std::size_t i = start; i < at; ++i) {
        out += "\\x";
        appendHex(out, static_cast<unsigned char>(text[i]), 2);
      }
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (printable(c)) {
      out.append(text.substr(start, at - start));
    } else if (c == '\a') {
      out += "\\a";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\v') {
      out += "\\v";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      out += "\\U";
      appendHex(out, c, 8);
    }
  }
  out += '"';
  return out;
}

}  // namespace quillery::app
