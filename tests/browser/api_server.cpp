// The API server over a fixture catalogue, for the browser test: one font
// file written to a temporary folder and scanned as the program scans, served
// on a free port of 127.0.0.1 to the origins given with --allow-origin.
//
// Prints "font PATH" for the fixture file, then "port N", and serves until
// its standard input closes.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/constants.h"
#include "fonts/scan.h"
#include "support/api_server.h"
#include "support/font_writer.h"

namespace {

using quillery::testing::ByteVector;

// A face with every table a record needs; the tables the catalogue does not
// read hold a few bytes of their own so that a record shows them.
ByteVector fixtureFont() {
  namespace t = quillery::testing;
  const auto name = [](std::uint16_t id, std::string_view text) {
    return t::NameEntry{3, 1, 0x409, id, t::utf16(text)};
  };
  return t::sfnt({{"OS/2", t::os2(500, 0, "QLRY", 0)},
                  {"cmap", t::bytesOf("cmap bytes")},
                  {"head", t::head(0)},
                  {"hhea", t::bytesOf("hhea bytes")},
                  {"maxp", t::bytesOf("maxp")},
                  {"name", t::nameTable({name(1, "Bridge Fixture"), name(2, "Medium"),
                                         name(4, "Bridge Fixture Medium"),
                                         name(6, "BridgeFixture-Medium")})}});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> origins;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--allow-origin") == 0 && i + 1 < argc) {
      origins.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--allow-origin URL]...\n", argv[0]);
      return 2;
    }
  }

  const quillery::testing::TempDir home;
  const std::string font = home.write(".fonts/BridgeFixture-Medium.ttf", fixtureFont());
  quillery::fonts::Env env;
  env.OS = "linux";
  env.Home = home.path();
  quillery::helper::Options options;
  options.Scan = [font, env] {
    return quillery::fonts::Scan("folders", {font}, std::nullopt, std::nullopt, env);
  };
  options.Origins = origins;
  options.Version = std::string(quillery::kVersion);
  quillery::testing::RunningHelper running(std::move(options));
  std::printf("font %s\nport %d\n", font.c_str(), running.port());
  std::fflush(stdout);

  while (std::getchar() != EOF) {
  }
  return running.stop() ? 0 : 1;
}
