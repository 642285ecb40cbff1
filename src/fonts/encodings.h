// The legacy text decoders of Macintosh name records: macintosh, Shift_JIS,
// Big5, EUC-KR and GBK exactly as the WHATWG Encoding Standard defines them
// (the same decoders browsers use), built from the standard's own index files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace quillery::fonts {

// A record's text (UTF-8) and whether its bytes could be decoded.
struct Decoded {
  std::string text;
  bool decodable = false;
};

enum class Legacy { kMacintosh, kShiftJIS, kBig5, kEUCKR, kGBK };

// Decodes all of `bytes`. Every decoder error becomes one U+FFFD in the text
// and makes the result not decodable; decoding goes on after it as the
// standard says (an ASCII byte that ended a bad sequence is read again).
// GBK decodes as gb18030, four-byte sequences included.
Decoded decodeLegacy(Legacy encoding, Bytes bytes);

// The decoder for a Macintosh script code: 0 Roman, 1 Japanese, 2 Traditional
// Chinese, 3 Korean, 25 Simplified Chinese; nothing for any other script.
std::optional<Legacy> macScript(std::uint16_t scriptCode);

}  // namespace quillery::fonts
