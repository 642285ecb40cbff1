// Build-time check of a program linked with a trimmed ICU data package: the
// name keys, which are all the program asks of ICU, come out as they do with
// ICU's whole data. An item missing from the package would make NFKC fail
// quietly (the keys then skip it), so each case below needs it.
//
//   icu_data_check      exit status 0 when every key is right
#include <cstdio>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fonts/families.h"

namespace {

struct Case {
  std::string_view what;
  std::string got, want;
};

}  // namespace

int main() {
  using quillery::unicodeLower;
  using quillery::fonts::FamilyKey;
  using quillery::fonts::OSFontKey;
  const Case cases[] = {
      {"NFKC of full-width letters", OSFontKey("\uff33\uff45\uff47\uff4f\uff45 \uff35\uff29"), "segoeui"},
      {"NFKC of a ligature", OSFontKey("\ufb01ne Sans"), "finesans"},
      {"NFKC composition", OSFontKey("Cafe\u0301 Script"), "caf\u00e9script"},
      {"NFKC outside the BMP", OSFontKey("\U0001d400BC"), "abc"},
      {"lower case in the root locale", unicodeLower("ISTANBUL \u00c0\u03a3\u0391\u03a3"),
       "istanbul \u00e0\u03c3\u03b1\u03c2"},
      {"Unicode White_Space", FamilyKey("\u3000\u00a0Noto Sans\u2003"), "noto sans"},
  };
  int failed = 0;
  for (const Case& c : cases) {
    if (c.got == c.want) continue;
    std::fprintf(stderr, "icu_data_check: %.*s: got \"%s\", want \"%s\"\n", static_cast<int>(c.what.size()),
                 c.what.data(), c.got.c_str(), c.want.c_str());
    ++failed;
  }
  return failed == 0 ? 0 : 1;
}
