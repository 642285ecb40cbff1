#include "base/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quillery {

std::string unicodeLower(std::string text) {
  // Most names are ASCII, and ASCII lower case is Unicode lower case there.
  if (isAscii(text)) {
    std::transform(text.begin(), text.end(), text.begin(), asciiLower);
    return text;
  }
  icu::UnicodeString wide =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

}  // namespace quillery
