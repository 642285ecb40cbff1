#include "base/json.h"

#include <array>
#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/utf8.h"

namespace quillery {

namespace {

constexpr char kHex[] = "0123456789abcdef";

char* unicodeEscape(char* at, char32_t c) {
  *at++ = '\\';
  *at++ = 'u';
  for (int shift = 12; shift >= 0; shift -= 4) *at++ = kHex[c >> shift & 0xF];
  return at;
}

// The most a text of `size` bytes takes quoted: a byte may become \u00XX.
constexpr std::size_t quotedRoom(std::size_t size) { return 2 + 6 * size; }

// For each byte: 0 when it stands as it is, else the letter of its short
// escape, 'u' for \u00XX, or 'm' for a byte of a multi-byte sequence, which
// stands as it is only within a well-formed character other than U+2028 and
// U+2029. "<", ">" and "&" are escaped so that the text can sit inside an
// HTML script element.
constexpr std::array<char, 0x100> kEscape = [] {
  std::array<char, 0x100> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  for (int c = 0x80; c < 0x100; ++c) table[c] = 'm';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['"'] = '"';
  table['\\'] = '\\';
  table['<'] = table['>'] = table['&'] = 'u';
  return table;
}();

char escapeOf(char byte) { return kEscape[static_cast<unsigned char>(byte)]; }

// Whether any of the eight bytes of `word` needs more than copying: a
// control character, a byte of a multi-byte character, or one of " \\ < > &.
// Each test is exact about whether some byte matches (not about which).
bool anyToEscape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  auto hasByte = [&](unsigned char c) { return hasZero(word ^ (kOnes * c)); };
  const std::uint64_t below20 = (word - kOnes * 0x20) & ~word & kHigh;
  return ((word & kHigh) | below20 | hasByte('"') | hasByte('\\') | hasByte('<') | hasByte('>') | hasByte('&')) != 0;
}

// Writes `text` quoted at `at`, which has quotedRoom(text.size()) bytes of
// room, and gives the end of what it wrote. Names and paths are mostly
// bytes that need no escape: those go eight at a time.
char* writeString(char* at, std::string_view text) {
  *at++ = '"';
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    std::size_t slow = size;  // bytes before this one go one at a time
    if (size - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      if (!anyToEscape(word)) {
        std::memcpy(at, &word, 8);
        at += 8;
        i += 8;
        continue;
      }
      slow = i + 8;
    }
    while (i < slow) {
      const char escape = escapeOf(data[i]);
      if (escape == 0) {
        *at++ = data[i++];
      } else if (escape == 'm') {
        std::size_t next = i;
        bool valid = true;
        const char32_t c = nextChar(text, next, &valid);
        if (valid && c != 0x2028 && c != 0x2029) {
          std::memcpy(at, data + i, next - i);
          at += next - i;
        } else {
          at = unicodeEscape(at, valid ? c : 0xFFFD);
        }
        i = next;
      } else if (escape == 'u') {
        at = unicodeEscape(at, static_cast<unsigned char>(data[i++]));
      } else {
        *at++ = '\\';
        *at++ = escape;
        ++i;
      }
    }
  }
  *at++ = '"';
  return at;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  const std::size_t size = out.size();
  out.resize(size + quotedRoom(text.size()));
  char* const end = writeString(out.data() + size, text);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

void JsonWriter::reserve(std::size_t bytes) {
  if (out_.size() < bytes) out_.resize(bytes);
}

void JsonWriter::grow(std::size_t bytes) { out_.resize(std::max(2 * out_.size(), size_ + bytes + 256)); }

void JsonWriter::appendString(std::string_view text) {
  char* const at = room(quotedRoom(text.size()));
  size_ = static_cast<std::size_t>(writeString(at, text) - out_.data());
}

// A line break and the indentation of `depth` levels, taken from one
// constant piece for the depths a document of this program reaches.
void JsonWriter::newLine(std::size_t depth) {
  static constexpr std::string_view kLine =
      "\n                                                                ";
  const std::size_t width = 2 * depth;
  if (width < kLine.size()) {
    append(kLine.substr(0, 1 + width));
  } else {
    char* at = room(1 + width);
    *at = '\n';
    std::memset(at + 1, ' ', width);
    size_ += 1 + width;
  }
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasItems_.empty()) return;
  if (hasItems_.back()) append(',');
  hasItems_.back() = true;
  if (indented_) newLine(hasItems_.size());
}

void JsonWriter::close(char bracket) {
  const bool hadItems = hasItems_.back();
  hasItems_.pop_back();
  if (indented_ && hadItems) newLine(hasItems_.size());
  append(bracket);
}

void JsonWriter::beginObject() {
  beforeValue();
  append('{');
  hasItems_.push_back(false);
}

void JsonWriter::endObject() { close('}'); }

void JsonWriter::beginArray() {
  beforeValue();
  append('[');
  hasItems_.push_back(false);
}

void JsonWriter::endArray() { close(']'); }

void JsonWriter::key(std::string_view name) {
  beforeValue();
  appendString(name);
  append(std::string_view(": ", indented_ ? 2 : 1));
  afterKey_ = true;
}

void JsonWriter::string(std::string_view text) {
  beforeValue();
  appendString(text);
}

void JsonWriter::number(std::int64_t value) {
  beforeValue();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void JsonWriter::boolean(bool value) {
  beforeValue();
  append(value ? std::string_view("true") : std::string_view("false"));
}

void JsonWriter::null() {
  beforeValue();
  append(std::string_view("null"));
}

}  // namespace quillery
