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

// For each ASCII byte: 0 when it stands as it is, else the letter of its
// short escape, or 'u' for \u00XX. "<", ">" and "&" are escaped so that the
// text can sit inside an HTML script element.
constexpr std::array<char, 0x80> kAsciiEscape = [] {
  std::array<char, 0x80> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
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

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  // Bytes that need no escape are copied in runs; names and paths are
  // mostly such bytes, and the catalogue body is mostly names and paths.
  std::size_t run = 0;
  std::size_t at = 0;
  auto flush = [&](std::size_t end) { out.append(text.data() + run, end - run); };
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      const char escape = kAsciiEscape[byte];
      if (escape == 0) {
        ++at;
        continue;
      }
      flush(at);
      if (escape == 'u') {
        appendUnicodeEscape(out, byte);
      } else {
        out.push_back('\\');
        out.push_back(escape);
      }
      run = ++at;
      continue;
    }
    const std::size_t start = at;
    bool valid = true;
    const char32_t c = nextChar(text, at, &valid);
    if (valid && c != 0x2028 && c != 0x2029) continue;
    flush(start);
    if (valid) {
      appendUnicodeEscape(out, c);
    } else {
      out += "\\ufffd";
    }
    run = at;
  }
  flush(at);
  out.push_back('"');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasItems_.empty()) return;
  if (hasItems_.back()) out_.push_back(',');
  hasItems_.back() = true;
  if (indented_) {
    out_.push_back('\n');
    out_.append(2 * hasItems_.size(), ' ');
  }
}

void JsonWriter::close(char bracket) {
  const bool hadItems = hasItems_.back();
  hasItems_.pop_back();
  if (indented_ && hadItems) {
    out_.push_back('\n');
    out_.append(2 * hasItems_.size(), ' ');
  }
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
  out_.push_back(':');
  if (indented_) out_.push_back(' ');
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
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  beforeValue();
  out_ += "null";
}

}  // namespace quillery
