#include "fonts/encodings.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "base/utf8.h"
#include "whatwg_tables.h"

namespace quillery::fonts {
namespace {

// The decoders below follow the standard's byte-at-a-time algorithms with
// the I/O queue replaced by a position in the input: "restore byte" means
// "do not step past it", and gb18030's restore of its second (and third)
// byte means "continue right after the lead byte", since the restored bytes
// are exactly the input bytes that follow it.

// Collects code points; an error is U+FFFD and marks the text undecodable.
class Output {
 public:
  explicit Output(std::size_t size) { decoded_.text.reserve(size); }
  void put(char32_t c) { appendUtf8(decoded_.text, c); }
  void error() {
    appendUtf8(decoded_.text, kReplacement);
    failed_ = true;
  }
  Decoded done() && {
    decoded_.decodable = !failed_;
    return std::move(decoded_);
  }

 private:
  Decoded decoded_;
  bool failed_ = false;
};

bool in(std::uint8_t b, std::uint8_t low, std::uint8_t high) { return b >= low && b <= high; }

// The index code point for `pointer`, or 0 (null) past the table's end.
template <typename T, std::size_t N>
char32_t lookup(const T (&table)[N], std::uint32_t pointer) {
  return pointer < N ? table[pointer] : 0;
}

Decoded macintosh(Bytes bytes) {
  Output out(bytes.size());
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      out.put(b);
    } else if (char32_t c = lookup(whatwg::kMacintosh, b - 0x80u)) {
      out.put(c);
    } else {
      out.error();
    }
  }
  return std::move(out).done();
}

// What a byte outside a pair is: a code point, a lead byte or an error.
constexpr std::int32_t kLead = -1;
constexpr std::int32_t kError = -2;

// The shape shared by Shift_JIS, Big5 and EUC-KR: `single` classifies a byte
// read on its own; `pair` turns a lead and trail byte into one code point, or
// two with `second` set, or 0 for none.
template <typename Single, typename Pair>
Decoded twoByte(Bytes bytes, Single single, Pair pair) {
  Output out(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    const std::int32_t kind = single(lead);
    if (kind != kLead) {
      kind == kError ? out.error() : out.put(static_cast<char32_t>(kind));
      ++i;
      continue;
    }
    if (bytes.size() - i < 2) {  // the input ends after a lead byte
      out.error();
      break;
    }
    const std::uint8_t trail = bytes[i + 1];
    char32_t second = 0;
    if (char32_t first = pair(lead, trail, second)) {
      out.put(first);
      if (second) out.put(second);
      i += 2;
    } else {
      out.error();
      i += trail < 0x80 ? 1 : 2;  // an ASCII trail byte is read again
    }
  }
  return std::move(out).done();
}

Decoded shiftJis(Bytes bytes) {
  auto single = [](std::uint8_t b) -> std::int32_t {
    if (b <= 0x80) return b;
    if (in(b, 0xA1, 0xDF)) return 0xFF61 - 0xA1 + b;  // half-width katakana
    return in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC) ? kLead : kError;
  };
  auto pair = [](std::uint8_t lead, std::uint8_t b, char32_t&) -> char32_t {
    if (!in(b, 0x40, 0x7E) && !in(b, 0x80, 0xFC)) return 0;
    const std::uint32_t offset = b < 0x7F ? 0x40 : 0x41;
    const std::uint32_t leadOffset = lead < 0xA0 ? 0x81 : 0xC1;
    const std::uint32_t pointer = (lead - leadOffset) * 188 + b - offset;
    // Windows' end-user-defined characters, mapped to the private use area.
    if (pointer >= 8836 && pointer <= 10715) return 0xE000 - 8836 + pointer;
    return lookup(whatwg::kJis0208, pointer);
  };
  return twoByte(bytes, single, pair);
}

// Big5 and EUC-KR: ASCII, or a lead byte from 0x81 to 0xFE.
std::int32_t asciiOrLead(std::uint8_t b) {
  if (b < 0x80) return b;
  return in(b, 0x81, 0xFE) ? kLead : kError;
}

Decoded big5(Bytes bytes) {
  auto pair = [](std::uint8_t lead, std::uint8_t b, char32_t& second) -> char32_t {
    if (!in(b, 0x40, 0x7E) && !in(b, 0xA1, 0xFE)) return 0;
    const std::uint32_t offset = b < 0x7F ? 0x40 : 0x62;
    const std::uint32_t pointer = (lead - 0x81u) * 157 + (b - offset);
    // Four HKSCS characters that Unicode has only as a letter and a mark.
    switch (pointer) {
      case 1133: second = 0x0304; return 0x00CA;
      case 1135: second = 0x030C; return 0x00CA;
      case 1164: second = 0x0304; return 0x00EA;
      case 1166: second = 0x030C; return 0x00EA;
      default: return lookup(whatwg::kBig5, pointer);
    }
  };
  return twoByte(bytes, asciiOrLead, pair);
}

Decoded eucKr(Bytes bytes) {
  auto pair = [](std::uint8_t lead, std::uint8_t b, char32_t&) -> char32_t {
    if (!in(b, 0x41, 0xFE)) return 0;
    return lookup(whatwg::kEucKr, (lead - 0x81u) * 190 + (b - 0x41u));
  };
  return twoByte(bytes, asciiOrLead, pair);
}

// The four-byte area: the standard's ranges index stands for over a million
// pointers, most of them mapped in runs.
char32_t gb18030Range(std::uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer == 7457) return 0xE7C7;
  const auto* begin = std::begin(whatwg::kGb18030RangePointers);
  const auto* last = std::upper_bound(begin, std::end(whatwg::kGb18030RangePointers), pointer) - 1;
  return whatwg::kGb18030RangeCodePoints[last - begin] + (pointer - *last);
}

Decoded gb18030(Bytes bytes) {
  Output out(bytes.size());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t first = bytes[i];
    if (first < 0x80) {
      out.put(first);
      ++i;
      continue;
    }
    if (first == 0x80) {
      out.put(0x20AC);
      ++i;
      continue;
    }
    if (first == 0xFF || size - i < 2) {  // not a lead byte, or the input ends after it
      out.error();
      ++i;
      continue;
    }
    const std::uint8_t second = bytes[i + 1];
    if (in(second, 0x30, 0x39)) {
      if (size - i < 3) {
        out.error();
        break;
      }
      const std::uint8_t third = bytes[i + 2];
      if (!in(third, 0x81, 0xFE)) {
        out.error();
        ++i;  // the second and third bytes are read again
        continue;
      }
      if (size - i < 4) {
        out.error();
        break;
      }
      const std::uint8_t fourth = bytes[i + 3];
      if (!in(fourth, 0x30, 0x39)) {
        out.error();
        ++i;  // the second, third and fourth bytes are read again
        continue;
      }
      const std::uint32_t pointer = (first - 0x81u) * (10 * 126 * 10) + (second - 0x30u) * (10 * 126) +
                                    (third - 0x81u) * 10 + (fourth - 0x30u);
      char32_t c = gb18030Range(pointer);
      c ? out.put(c) : out.error();
      i += 4;
      continue;
    }
    char32_t c = 0;
    if (in(second, 0x40, 0x7E) || in(second, 0x80, 0xFE)) {
      const std::uint32_t offset = second < 0x7F ? 0x40 : 0x41;
      c = lookup(whatwg::kGb18030, (first - 0x81u) * 190 + (second - offset));
    }
    if (c) {
      out.put(c);
      i += 2;
    } else {
      out.error();
      i += second < 0x80 ? 1 : 2;  // an ASCII second byte is read again
    }
  }
  return std::move(out).done();
}

}  // namespace

Decoded decodeLegacy(Legacy encoding, Bytes bytes) {
  switch (encoding) {
    case Legacy::kMacintosh: return macintosh(bytes);
    case Legacy::kShiftJIS: return shiftJis(bytes);
    case Legacy::kBig5: return big5(bytes);
    case Legacy::kEUCKR: return eucKr(bytes);
    case Legacy::kGBK: return gb18030(bytes);
  }
  return {};
}

std::optional<Legacy> macScript(std::uint16_t scriptCode) {
  switch (scriptCode) {
    case 0: return Legacy::kMacintosh;
    case 1: return Legacy::kShiftJIS;
    case 2: return Legacy::kBig5;
    case 3: return Legacy::kEUCKR;
    case 25: return Legacy::kGBK;
    default: return std::nullopt;
  }
}

}  // namespace quillery::fonts
