// The JSON writer of the program's outputs. Members come out in the order
// they are written, so record-shaped objects keep their field order. In
// strings "<", ">" and "&" become \u003c \u003e \u0026 (the text is safe to
// embed in HTML), U+2028 and U+2029 are escaped, invalid UTF-8 becomes
// \ufffd and control characters use the short escapes or \u00XX.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quillery {

class JsonWriter {
 public:
  enum class Style { kCompact, kIndented };  // kIndented: two spaces a level

  explicit JsonWriter(Style style = Style::kCompact) : indented_(style == Style::kIndented) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The name of the next member; the value follows with one of the calls below.
  void key(std::string_view name);
  void string(std::string_view text);
  void number(std::int64_t value);
  void boolean(bool value);
  void null();

  // Room for `bytes` of output, for callers that know roughly how much comes.
  void reserve(std::size_t bytes);

  std::string_view text() const { return {out_.data(), size_}; }
  std::string take() {
    out_.resize(size_);
    size_ = 0;
    return std::move(out_);
  }
  // Forgets the text written so far but not the place in the document, for
  // a caller that has sent that text on and writes the rest in pieces.
  void clearText() { size_ = 0; }

 private:
  void beforeValue();
  void close(char bracket);
  void newLine(std::size_t depth);
  // A place for `bytes` more at the end of the text; the caller writes them
  // and moves size_ on.
  char* room(std::size_t bytes) {
    if (out_.size() - size_ < bytes) grow(bytes);
    return out_.data() + size_;
  }
  void grow(std::size_t bytes);
  void append(std::string_view bytes) {
    std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  void append(char byte) {
    *room(1) = byte;
    ++size_;
  }
  void appendString(std::string_view text);

  // The text is out_'s first size_ bytes; the rest is room already made, so
  // that writing is copying into a buffer, without a check per byte.
  std::string out_;
  std::size_t size_ = 0;
  std::vector<char> hasItems_;  // one entry per open container: has it items yet
  bool afterKey_ = false;
  bool indented_;
};

// `text` as a quoted JSON string with the escapes above, appended to `out`.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace quillery
