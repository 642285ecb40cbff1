#include "app/options.h"

#include <gtest/gtest.h>

namespace quillery::app {
namespace {

using Strings = std::vector<std::string>;

const std::string kUsage =
    "Usage of prog:\n"
    "  -allow-origin value\n"
    "    \tanother origin that may read the helper (a test server)\n"
    "  -list\n"
    "    \tprint the installed fonts as the pages get them (GET /v1/fonts), and stop\n"
    "  -no-open\n"
    "    \tdo not open the Fonts page\n"
    "  -origin string\n"
    "    \tthe site (default \"https://quillery.app\")\n"
    "  -port int\n"
    "    \tone port to answer on instead of 36687-36689 (tests)\n"
    "  -quiet\n"
    "    \twith --uninstall: show no message (Windows' quiet uninstall)\n"
    "  -serve\n"
    "    \trun as the login item does: answer the pages, open nothing\n"
    "  -uninstall\n"
    "    \tstop, and take the login item, the certificate and the app's files away\n"
    "  -version\n"
    "    \tprint the version\n";

// Every field in one line, so a table row shows the whole outcome.
std::string summary(const Options& o) {
  std::string out;
  auto flag = [&](const char* name, bool on) {
    if (on) out += std::string(name) + " ";
  };
  flag("serve", o.serve);
  flag("no-open", o.noOpen);
  flag("uninstall", o.uninstall);
  flag("quiet", o.quiet);
  flag("version", o.version);
  flag("list", o.list);
  out += "origin=" + o.origin + " port=" + std::to_string(o.port) + " allow=" + o.allowOrigins.String();
  return out;
}

const std::string kDefaults = "origin=https://quillery.app port=0 allow=";

TEST(ReadOptions, ReadsTheCommandLine) {
  struct Case {
    Strings args;
    std::string options;
  };
  const Case cases[] = {
      {{}, kDefaults},
      {{"-serve"}, "serve " + kDefaults},
      {{"--serve", "--no-open", "-uninstall", "--quiet", "-version", "--list"},
       "serve no-open uninstall quiet version list " + kDefaults},
      {{"--serve=false"}, kDefaults},
      {{"--serve=T", "--list=1", "--list=False"}, "serve " + kDefaults},
      // An on/off option never takes the next argument: "false" ends the reading.
      {{"-serve", "false", "--list"}, "serve " + kDefaults},
      {{"-psn_0_123456", "--list"}, "list " + kDefaults},
      {{"--list", "-psn_0_1", "--serve", "--", "-psn_0_2"}, "serve list " + kDefaults},
      {{"--list", "--", "--serve"}, "list " + kDefaults},
      {{"--list", "-", "--serve"}, "list " + kDefaults},
      {{"--list", "file", "--serve"}, "list " + kDefaults},
      {{"--origin", "http://localhost:8787///"}, "origin=http://localhost:8787/// port=0 allow="},
      {{"--origin=a=b"}, "origin=a=b port=0 allow="},
      {{"--origin="}, "origin= port=0 allow="},
      // The next argument is a value even when it looks like an option.
      {{"--origin", "--list"}, "origin=--list port=0 allow="},
      {{"--port=36700"}, "origin=https://quillery.app port=36700 allow="},
      {{"-port", "36700", "--port", "36701"}, "origin=https://quillery.app port=36701 allow="},
      {{"--port", "0x8f0c"}, "origin=https://quillery.app port=36620 allow="},
      {{"--port=+65535"}, "origin=https://quillery.app port=65535 allow="},
      {{"--allow-origin", "http://localhost:8787/"}, "origin=https://quillery.app port=0 allow=http://localhost:8787"},
      {{"-allow-origin=https://a.example:8443//", "--allow-origin", "http://127.0.0.1:9"},
       "origin=https://quillery.app port=0 allow=https://a.example:8443,http://127.0.0.1:9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto read = readOptions("prog", c.args);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(summary(*read), c.options);
  }
}

TEST(ReadOptions, ErrorsGiveTheMessageThenTheUsageAndStatus2) {
  struct Case {
    Strings args;
    std::string message;
  };
  const Case cases[] = {
      {{"-psn"}, "flag provided but not defined: -psn"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"--list", "--Serve"}, "flag provided but not defined: -Serve"},
      {{"--port"}, "flag needs an argument: -port"},
      {{"--serve", "-origin"}, "flag needs an argument: -origin"},
      {{"--port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"--port", ""}, "invalid value \"\" for flag -port: parse error"},
      {{"--port=08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"--port", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"--port=65536"}, "invalid value \"65536\" for flag -port: value out of range"},
      {{"--port=-1"}, "invalid value \"-1\" for flag -port: value out of range"},
      {{"--port=a\"b\\\n\x01\xff\u00a0\u00e9"},
       "invalid value \"a\\\"b\\\\\\n\\x01\\xff\\u00a0\u00e9\" for flag -port: parse error"},
      {{"--serve=yes"}, "invalid boolean value \"yes\" for -serve: parse error"},
      {{"--quiet="}, "invalid boolean value \"\" for -quiet: parse error"},
      {{"---serve"}, "bad flag syntax: ---serve"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--allow-origin", "http://localhost:8787/path"},
       "invalid value \"http://localhost:8787/path\" for flag -allow-origin: an origin such as "
       "http://localhost:8787, not http://localhost:8787/path"},
      {{"--allow-origin", "localhost:8787/"},
       "invalid value \"localhost:8787/\" for flag -allow-origin: an origin such as http://localhost:8787, not "
       "localhost:8787"},
      {{"--allow-origin=ftp://a.example"},
       "invalid value \"ftp://a.example\" for flag -allow-origin: an origin such as http://localhost:8787, not "
       "ftp://a.example"},
      {{"--allow-origin=http://a b"},
       "invalid value \"http://a b\" for flag -allow-origin: an origin such as http://localhost:8787, not http://a b"},
      {{"--allow-origin=http:///"},
       "invalid value \"http:///\" for flag -allow-origin: an origin such as http://localhost:8787, not http:"},
      // The first problem is the one reported.
      {{"--nope", "-h"}, "flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto read = readOptions("prog", c.args);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.message);
    EXPECT_EQ(read.error().status, 2);
    EXPECT_EQ(read.error().text, c.message + "\n" + kUsage);
  }
}

TEST(ReadOptions, HelpPrintsTheUsageWithStatus0) {
  for (const Strings& args : {Strings{"-h"}, Strings{"-help"}, Strings{"--help"}, Strings{"--h=1"},
                              Strings{"--list", "-h", "--nope"}, Strings{"-psn_0_1", "--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto read = readOptions("prog", args);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().status, 0);
    EXPECT_EQ(read.error().message, "");
    EXPECT_EQ(read.error().text, kUsage);
  }
  EXPECT_EQ(usage("prog"), kUsage);
}

TEST(ParseInteger, BasesSignsUnderscoresAndLimits) {
  struct Case {
    const char* text;
    std::int64_t value;
    const char* error;  // null: parses to value
  };
  const Case cases[] = {
      {"0", 0, nullptr},
      {"-0", 0, nullptr},
      {"36687", 36687, nullptr},
      {"0x8F0C", 36620, nullptr},
      {"0X8f0c", 36620, nullptr},
      {"0o107474", 36668, nullptr},
      {"0107474", 36668, nullptr},
      {"0b101", 5, nullptr},
      {"1_000", 1000, nullptr},
      {"0x_8f_0c", 36620, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"18446744073709551616", 0, "value out of range"},
      {"18446744073709551621", 0, "value out of range"},  // 2^64 + 5 must not wrap to 5
      {"", 0, "parse error"},
      {"+", 0, "parse error"},
      {"--1", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1.0", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"09", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"1__0", 0, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Expected<std::int64_t> value = parseInteger(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(value.has_value()) << value.error().text;
      EXPECT_EQ(*value, c.value);
    } else {
      ASSERT_FALSE(value.has_value()) << *value;
      EXPECT_EQ(value.error().text, c.error);
    }
  }
}

TEST(Origins, StringJoinsWithCommas) {
  Origins origins;
  EXPECT_EQ(origins.String(), "");
  ASSERT_TRUE(origins.Set("http://a:1").has_value());
  ASSERT_TRUE(origins.Set("https://b.example//").has_value());
  EXPECT_FALSE(origins.Set("https://c.example/x").has_value());
  EXPECT_EQ(origins.String(), "http://a:1,https://b.example");
}

}  // namespace
}  // namespace quillery::app
