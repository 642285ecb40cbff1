#include "base/json.h"

#include <array>
#include <charconv>

#include "base/utf8.h"

namespace quillery {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, char32_t c) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[c >> shift & 0xF]);
}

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

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  // Bytes that need no escape are copied in runs; names and paths are
  // mostly such bytes, and the catalogue body is mostly names and paths.
  std::size_t run = 0;  // the first byte not copied yet
  std::size_t at = 0;
  while (true) {
    while (at < text.size() && escapeOf(text[at]) == 0) ++at;
    if (at == text.size()) break;
    const char escape = escapeOf(text[at]);
    if (escape == 'm') {
      std::size_t next = at;
      bool valid = true;
      const char32_t c = nextChar(text, next, &valid);
      if (valid && c != 0x2028 && c != 0x2029) {
        at = next;  // part of the run
        continue;
      }
      out.append(text.data() + run, at - run);
      if (valid) {
        appendUnicodeEscape(out, c);
      } else {
        out += "\\ufffd";
      }
      run = at = next;
      continue;
    }
    out.append(text.data() + run, at - run);
    if (escape == 'u') {
      appendUnicodeEscape(out, static_cast<unsigned char>(text[at]));
    } else {
      const char pair[] = {'\\', escape};
      out.append(pair, 2);
    }
    run = ++at;
  }
  out.append(text.data() + run, at - run);
  out.push_back('"');
}

// A line break and the indentation of `depth` levels, taken from one
// constant piece for the depths a document of this program reaches.
void JsonWriter::newLine(std::size_t depth) {
  static constexpr std::string_view kLine =
      "\n                                                                ";
  const std::size_t width = 2 * depth;
  if (width < kLine.size()) {
    out_.append(kLine.data(), 1 + width);
  } else {
    out_.push_back('\n');
    out_.append(width, ' ');
  }
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasItems_.empty()) return;
  if (hasItems_.back()) out_.push_back(',');
  hasItems_.back() = true;
  if (indented_) newLine(hasItems_.size());
}

void JsonWriter::close(char bracket) {
  const bool hadItems = hasItems_.back();
  hasItems_.pop_back();
  if (indented_ && hadItems) newLine(hasItems_.size());
  out_.push_back(bracket);
}

void JsonWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  hasItems_.push_back(false);
}

void JsonWriter::endObject() { close('}'); }

void JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  hasItems_.push_back(false);
}

void JsonWriter::endArray() { close(']'); }

void JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name);
  out_.append(": ", indented_ ? 2 : 1);
  afterKey_ = true;
}

void JsonWriter::string(std::string_view text) {
  beforeValue();
  appendJsonString(out_, text);
}

void JsonWriter::number(std::int64_t value) {
  beforeValue();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
}

void JsonWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? std::string_view("true") : std::string_view("false");
}

void JsonWriter::null() {
  beforeValue();
  out_ += std::string_view("null");
}

}  // namespace quillery
