#include "fonts/encodings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace quillery::fonts {
namespace {

// An independent reference: the index files read at test time and the
// Encoding Standard's decoder steps transcribed one by one, with a real I/O
// queue (restore puts bytes back in front) and the replacement error mode.
namespace reference {

constexpr char32_t kNull = 0xFFFFFFFF;

// The rows of an index file by pointer.
using Index = std::map<std::uint32_t, char32_t>;

Index readIndex(const std::string& name) {
  std::ifstream in(std::string(QUILLERY_SOURCE_DIR) + "/data/whatwg-encoding/" + name);
  EXPECT_TRUE(in) << name;
  Index index;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::uint32_t pointer = 0;
    std::string codePoint;
    fields >> pointer >> codePoint;
    index[pointer] = static_cast<char32_t>(std::stoul(codePoint, nullptr, 16));
  }
  EXPECT_FALSE(index.empty()) << name;
  return index;
}

// The same as a list with one entry per pointer, kNull where there is no row
// (a map lookup per byte makes the sweeps several times slower).
std::vector<char32_t> byPointer(const Index& index) {
  std::vector<char32_t> list(index.empty() ? 0 : index.rbegin()->first + 1, kNull);
  for (const auto& [pointer, codePoint] : index) list[pointer] = codePoint;
  return list;
}

struct Indexes {
  std::vector<char32_t> macintosh = byPointer(readIndex("index-macintosh.txt"));
  std::vector<char32_t> jis0208 = byPointer(readIndex("index-jis0208.txt"));
  std::vector<char32_t> big5 = byPointer(readIndex("index-big5.txt"));
  std::vector<char32_t> eucKr = byPointer(readIndex("index-euc-kr.txt"));
  std::vector<char32_t> gb18030 = byPointer(readIndex("index-gb18030.txt"));
  Index ranges = readIndex("index-gb18030-ranges.txt");
};

const Indexes& indexes() {
  static const Indexes loaded;
  return loaded;
}

constexpr int kEndOfQueue = -1;

// The I/O queue, held last byte first so that reading takes from the back
// and restoring puts back at the back.
struct Queue {
  std::vector<int> reversed;
  explicit Queue(const std::vector<std::uint8_t>& bytes) : reversed(bytes.rbegin(), bytes.rend()) {}
  int read() {
    if (reversed.empty()) return kEndOfQueue;
    int b = reversed.back();
    reversed.pop_back();
    return b;
  }
  void restore(std::initializer_list<int> bytes) {
    reversed.insert(reversed.end(), std::rbegin(bytes), std::rend(bytes));
  }
};

enum class Kind { kFinished, kContinue, kError, kCodePoints };
struct Result {
  Kind kind;
  char32_t codePoints[2] = {};  // one code point, or two
};
Result finished() { return {Kind::kFinished}; }
Result continueOn() { return {Kind::kContinue}; }
Result error() { return {Kind::kError}; }
Result codePoint(char32_t c) { return {Kind::kCodePoints, {c}}; }
Result codePoints(char32_t a, char32_t b) { return {Kind::kCodePoints, {a, b}}; }

bool inRange(int b, int low, int high) { return b >= low && b <= high; }
bool isAscii(int b) { return inRange(b, 0x00, 0x7F); }

// "The index code point for pointer in index": kNull when it has none.
char32_t indexCodePoint(const std::vector<char32_t>& index, std::int64_t pointer) {
  return pointer < 0 || pointer >= std::int64_t(index.size()) ? kNull : index[pointer];
}

struct SingleByte {
  Result handler(Queue&, int byte) {
    if (byte == kEndOfQueue) return finished();
    if (isAscii(byte)) return codePoint(byte);
    char32_t c = indexCodePoint(indexes().macintosh, byte - 0x80);
    if (c == kNull) return error();
    return codePoint(c);
  }
};

struct ShiftJis {
  int lead = 0x00;
  Result handler(Queue& queue, int byte) {
    if (byte == kEndOfQueue && lead != 0x00) {
      lead = 0x00;
      return error();
    }
    if (byte == kEndOfQueue && lead == 0x00) return finished();
    if (lead != 0x00) {
      int leading = lead;
      lead = 0x00;
      std::int64_t pointer = -1;
      int offset = byte < 0x7F ? 0x40 : 0x41;
      int leadOffset = leading < 0xA0 ? 0x81 : 0xC1;
      if (inRange(byte, 0x40, 0x7E) || inRange(byte, 0x80, 0xFC)) {
        pointer = (leading - leadOffset) * 188 + byte - offset;
      }
      if (inRange(pointer, 8836, 10715)) return codePoint(0xE000 - 8836 + pointer);
      char32_t c = pointer == -1 ? kNull : indexCodePoint(indexes().jis0208, pointer);
      if (c != kNull) return codePoint(c);
      if (isAscii(byte)) queue.restore({byte});
      return error();
    }
    if (isAscii(byte) || byte == 0x80) return codePoint(byte);
    if (inRange(byte, 0xA1, 0xDF)) return codePoint(0xFF61 - 0xA1 + byte);
    if (inRange(byte, 0x81, 0x9F) || inRange(byte, 0xE0, 0xFC)) {
      lead = byte;
      return continueOn();
    }
    return error();
  }
};

struct Big5 {
  int lead = 0x00;
  Result handler(Queue& queue, int byte) {
    if (byte == kEndOfQueue && lead != 0x00) {
      lead = 0x00;
      return error();
    }
    if (byte == kEndOfQueue && lead == 0x00) return finished();
    if (lead != 0x00) {
      int leading = lead;
      lead = 0x00;
      std::int64_t pointer = -1;
      int offset = byte < 0x7F ? 0x40 : 0x62;
      if (inRange(byte, 0x40, 0x7E) || inRange(byte, 0xA1, 0xFE)) {
        pointer = (leading - 0x81) * 157 + (byte - offset);
      }
      if (pointer == 1133) return codePoints(0x00CA, 0x0304);
      if (pointer == 1135) return codePoints(0x00CA, 0x030C);
      if (pointer == 1164) return codePoints(0x00EA, 0x0304);
      if (pointer == 1166) return codePoints(0x00EA, 0x030C);
      char32_t c = pointer == -1 ? kNull : indexCodePoint(indexes().big5, pointer);
      if (c != kNull) return codePoint(c);
      if (isAscii(byte)) queue.restore({byte});
      return error();
    }
    if (isAscii(byte)) return codePoint(byte);
    if (inRange(byte, 0x81, 0xFE)) {
      lead = byte;
      return continueOn();
    }
    return error();
  }
};

struct EucKr {
  int lead = 0x00;
  Result handler(Queue& queue, int byte) {
    if (byte == kEndOfQueue && lead != 0x00) {
      lead = 0x00;
      return error();
    }
    if (byte == kEndOfQueue && lead == 0x00) return finished();
    if (lead != 0x00) {
      int leading = lead;
      lead = 0x00;
      std::int64_t pointer = -1;
      if (inRange(byte, 0x41, 0xFE)) pointer = (leading - 0x81) * 190 + (byte - 0x41);
      char32_t c = pointer == -1 ? kNull : indexCodePoint(indexes().eucKr, pointer);
      if (c != kNull) return codePoint(c);
      if (isAscii(byte)) queue.restore({byte});
      return error();
    }
    if (isAscii(byte)) return codePoint(byte);
    if (inRange(byte, 0x81, 0xFE)) {
      lead = byte;
      return continueOn();
    }
    return error();
  }
};

char32_t rangesCodePoint(std::int64_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return kNull;
  if (pointer == 7457) return 0xE7C7;
  // The last pointer in the ranges index that is less than or equal to pointer.
  auto after = indexes().ranges.upper_bound(static_cast<std::uint32_t>(pointer));
  auto row = std::prev(after);
  return static_cast<char32_t>(row->second + pointer - row->first);
}

struct Gb18030 {
  int first = 0x00, second = 0x00, third = 0x00;
  Result handler(Queue& queue, int byte) {
    if (byte == kEndOfQueue && first == 0x00 && second == 0x00 && third == 0x00) return finished();
    if (byte == kEndOfQueue && (first != 0x00 || second != 0x00 || third != 0x00)) {
      first = second = third = 0x00;
      return error();
    }
    if (third != 0x00) {
      if (!inRange(byte, 0x30, 0x39)) {
        queue.restore({second, third, byte});
        first = second = third = 0x00;
        return error();
      }
      char32_t c = rangesCodePoint(std::int64_t{first - 0x81} * (10 * 126 * 10) +
                                   std::int64_t{second - 0x30} * (10 * 126) + (third - 0x81) * 10 + byte - 0x30);
      first = second = third = 0x00;
      if (c == kNull) return error();
      return codePoint(c);
    }
    if (second != 0x00) {
      if (inRange(byte, 0x81, 0xFE)) {
        third = byte;
        return continueOn();
      }
      queue.restore({second, byte});
      first = second = 0x00;
      return error();
    }
    if (first != 0x00) {
      if (inRange(byte, 0x30, 0x39)) {
        second = byte;
        return continueOn();
      }
      int leading = first;
      first = 0x00;
      std::int64_t pointer = -1;
      int offset = byte < 0x7F ? 0x40 : 0x41;
      if (inRange(byte, 0x40, 0x7E) || inRange(byte, 0x80, 0xFE)) pointer = (leading - 0x81) * 190 + (byte - offset);
      char32_t c = pointer == -1 ? kNull : indexCodePoint(indexes().gb18030, pointer);
      if (c != kNull) return codePoint(c);
      if (isAscii(byte)) queue.restore({byte});
      return error();
    }
    if (isAscii(byte)) return codePoint(byte);
    if (byte == 0x80) return codePoint(0x20AC);
    if (inRange(byte, 0x81, 0xFE)) {
      first = byte;
      return continueOn();
    }
    return error();
  }
};

struct Outcome {
  std::u32string text;
  bool decodable = true;
};

template <typename Decoder>
Outcome run(const std::vector<std::uint8_t>& bytes) {
  Decoder decoder;
  Queue queue(bytes);
  Outcome out;
  for (;;) {
    Result result = decoder.handler(queue, queue.read());
    switch (result.kind) {
      case Kind::kFinished: return out;
      case Kind::kContinue: break;
      case Kind::kError:
        out.text += U'\uFFFD';
        out.decodable = false;
        break;
      case Kind::kCodePoints:
        out.text += result.codePoints[0];
        if (result.codePoints[1]) out.text += result.codePoints[1];
        break;
    }
  }
}

Outcome decode(Legacy encoding, const std::vector<std::uint8_t>& bytes) {
  switch (encoding) {
    case Legacy::kMacintosh: return run<SingleByte>(bytes);
    case Legacy::kShiftJIS: return run<ShiftJis>(bytes);
    case Legacy::kBig5: return run<Big5>(bytes);
    case Legacy::kEUCKR: return run<EucKr>(bytes);
    case Legacy::kGBK: return run<Gb18030>(bytes);
  }
  return {};
}

}  // namespace reference

std::string utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char digits[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    out += digits;
  }
  return out;
}

const char* nameOf(Legacy encoding) {
  switch (encoding) {
    case Legacy::kMacintosh: return "macintosh";
    case Legacy::kShiftJIS: return "Shift_JIS";
    case Legacy::kBig5: return "Big5";
    case Legacy::kEUCKR: return "EUC-KR";
    case Legacy::kGBK: return "GBK";
  }
  return "?";
}

constexpr Legacy kAll[] = {Legacy::kMacintosh, Legacy::kShiftJIS, Legacy::kBig5, Legacy::kEUCKR, Legacy::kGBK};

// Compares one input with the reference; false (after reporting) on a
// difference, so that a sweep can stop after a few.
bool same(Legacy encoding, const std::vector<std::uint8_t>& bytes) {
  const reference::Outcome want = reference::decode(encoding, bytes);
  const Decoded got = decodeLegacy(encoding, bytes);
  if (got.text == utf8(want.text) && got.decodable == want.decodable) return true;
  ADD_FAILURE() << nameOf(encoding) << " " << hex(bytes) << ": got \"" << got.text << "\" decodable "
                << got.decodable << ", want \"" << utf8(want.text) << "\" decodable " << want.decodable;
  return false;
}

constexpr int kMaxFailures = 10;

TEST(DecodeLegacy, EveryOneAndTwoByteInputAsTheStandard) {
  for (Legacy encoding : kAll) {
    int failures = 0;
    for (int a = 0; a < 256 && failures < kMaxFailures; ++a) {
      if (!same(encoding, {static_cast<std::uint8_t>(a)})) ++failures;
      for (int b = 0; b < 256 && failures < kMaxFailures; ++b) {
        if (!same(encoding, {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)})) ++failures;
      }
    }
  }
}

// Four-byte sequences, each input stringing together those with one first
// and second byte (a complete sequence leaves the decoder in its initial
// state, so the concatenation decodes as the sequences one by one). Every
// sequence whose first byte reaches the ranges or a limit of the four-byte
// area (0x81 to 0x85, 0x8F, 0x90, 0xE3, 0xE4); for the other first bytes,
// which map one linear run or nothing, every third byte with the lowest and
// highest fourth. All 1.6 million take several seconds with the sanitizers.
TEST(DecodeLegacy, FourByteGb18030SequencesAsTheStandard) {
  auto everyFourth = [](int first) {
    return first <= 0x85 || first == 0x8F || first == 0x90 || first == 0xE3 || first == 0xE4;
  };
  int failures = 0;
  for (int first = 0x81; first <= 0xFE && failures < kMaxFailures; ++first) {
    for (int second = 0x30; second <= 0x39 && failures < kMaxFailures; ++second) {
      std::vector<std::uint8_t> bytes;
      for (int third = 0x81; third <= 0xFE; ++third) {
        for (int fourth = 0x30; fourth <= 0x39; fourth += everyFourth(first) ? 1 : 9) {
          bytes.insert(bytes.end(), {static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second),
                                     static_cast<std::uint8_t>(third), static_cast<std::uint8_t>(fourth)});
        }
      }
      if (!same(Legacy::kGBK, bytes)) ++failures;
    }
  }
}

// Broken four-byte sequences: every third and fourth byte after the lowest
// and highest first and second bytes, and every three-byte start; the bytes
// that the standard reads again then run into the next sequence.
TEST(DecodeLegacy, BrokenGb18030SequencesAsTheStandard) {
  int failures = 0;
  for (int first : {0x81, 0xFE}) {
    for (int second : {0x30, 0x39}) {
      for (int third = 0; third < 256 && failures < kMaxFailures; ++third) {
        std::vector<std::uint8_t> bytes;
        for (int fourth = 0; fourth < 256; ++fourth) {
          bytes.insert(bytes.end(), {static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second),
                                     static_cast<std::uint8_t>(third), static_cast<std::uint8_t>(fourth)});
        }
        if (!same(Legacy::kGBK, bytes)) ++failures;
        bytes.resize(3);  // the input ends inside the sequence
        if (!same(Legacy::kGBK, bytes)) ++failures;
      }
    }
  }
}

// Random mixtures of the byte classes that change a decoder's state.
TEST(DecodeLegacy, RandomMixturesAsTheStandard) {
  const std::uint8_t interesting[] = {0x00, 0x20, 0x30, 0x39, 0x3F, 0x40, 0x41, 0x62, 0x7E, 0x7F,
                                      0x80, 0x81, 0x84, 0x87, 0x88, 0x90, 0x9F, 0xA0, 0xA1, 0xA3,
                                      0xC6, 0xC8, 0xDF, 0xE0, 0xE3, 0xEF, 0xF0, 0xF9, 0xFC, 0xFD, 0xFE, 0xFF};
  std::mt19937 random(20240918);
  std::uniform_int_distribution<int> length(1, 12), any(0, 255), pick(0, std::size(interesting) - 1), coin(0, 2);
  for (Legacy encoding : kAll) {
    int failures = 0;
    for (int n = 0; n < 10000 && failures < kMaxFailures; ++n) {
      std::vector<std::uint8_t> bytes(length(random));
      for (auto& b : bytes) b = coin(random) == 0 ? any(random) : interesting[pick(random)];
      if (!same(encoding, bytes)) ++failures;
    }
  }
}

// Values read off the index files by hand, so that a reference that shares a
// misreading of the standard with the decoder still cannot pass.
TEST(DecodeLegacy, KnownValues) {
  struct Case {
    Legacy encoding;
    std::vector<std::uint8_t> bytes;
    std::string text;
    bool decodable;
  };
  const Case cases[] = {
      {Legacy::kMacintosh, {0x41, 0x80, 0xF0, 0xFF}, "A\u00C4\uF8FF\u02C7", true},
      {Legacy::kShiftJIS, {0x82, 0xA0}, "\u3042", true},                 // jis0208 pointer 283
      {Legacy::kShiftJIS, {0x80, 0xA1, 0xDF}, "\u0080\uFF61\uFF9F", true},
      {Legacy::kShiftJIS, {0xF0, 0x40}, "\uE000", true},                 // the first user-defined character
      {Legacy::kShiftJIS, {0xED, 0x40}, "\u7E8A", true},                 // pointer 8272 decodes
      {Legacy::kShiftJIS, {0xA0}, "\uFFFD", false},
      {Legacy::kShiftJIS, {0x81, 0x20}, "\uFFFD ", false},               // the space is read again
      {Legacy::kShiftJIS, {0x82}, "\uFFFD", false},                      // ends after a lead byte
      {Legacy::kBig5, {0x88, 0x62}, "\u00CA\u0304", true},               // pointer 1133
      {Legacy::kBig5, {0x88, 0xA5}, "\u00EA\u030C", true},               // pointer 1166
      {Legacy::kBig5, {0x87, 0x40}, "\u43F0", true},                     // pointer 942, the index's first
      {Legacy::kBig5, {0xFA, 0x40}, "\U00020547", true},                 // pointer 18997
      {Legacy::kBig5, {0x81, 0x40}, "\uFFFD@", false},                   // no pointer 0; '@' read again
      {Legacy::kEUCKR, {0xB0, 0xA1, 0x81, 0x41}, "\uAC00\uAC02", true},
      {Legacy::kEUCKR, {0xC9, 0xA1}, "\uFFFD", false},                   // a user-defined row
      {Legacy::kGBK, {0x80}, "\u20AC", true},
      {Legacy::kGBK, {0xA3, 0xA0}, "\u3000", true},                      // pointer 6555
      {Legacy::kGBK, {0x81, 0x30, 0x81, 0x30}, "\u0080", true},
      {Legacy::kGBK, {0x81, 0x35, 0xF4, 0x37}, "\uE7C7", true},          // pointer 7457
      {Legacy::kGBK, {0x84, 0x31, 0xA4, 0x39}, "\uFFFF", true},          // pointer 39419
      {Legacy::kGBK, {0x84, 0x31, 0xA5, 0x30}, "\uFFFD", false},         // pointer 39420
      {Legacy::kGBK, {0x90, 0x30, 0x81, 0x30}, "\U00010000", true},      // pointer 189000
      {Legacy::kGBK, {0xE3, 0x32, 0x9A, 0x35}, "\U0010FFFF", true},      // pointer 1237575
      {Legacy::kGBK, {0xE3, 0x32, 0x9A, 0x36}, "\uFFFD", false},
      {Legacy::kGBK, {0x81, 0x30, 0x20}, "\uFFFD0 ", false},
      {Legacy::kGBK, {0x81, 0x30, 0x81, 0x20}, "\uFFFD0\uFFFD ", false},
      {Legacy::kGBK, {0x81, 0x30, 0x81}, "\uFFFD", false},
      {Legacy::kGBK, {0xFF, 0x41}, "\uFFFDA", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.encoding)) + " " + hex(c.bytes));
    const Decoded got = decodeLegacy(c.encoding, c.bytes);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.decodable, c.decodable);
  }
}

TEST(MacScript, TheFiveScriptsWithDecoders) {
  EXPECT_EQ(macScript(0), Legacy::kMacintosh);
  EXPECT_EQ(macScript(1), Legacy::kShiftJIS);
  EXPECT_EQ(macScript(2), Legacy::kBig5);
  EXPECT_EQ(macScript(3), Legacy::kEUCKR);
  EXPECT_EQ(macScript(25), Legacy::kGBK);
  for (std::uint16_t other : {4, 24, 26, 0xFFFF}) EXPECT_FALSE(macScript(other)) << other;
}

}  // namespace
}  // namespace quillery::fonts
