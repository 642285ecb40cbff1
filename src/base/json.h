// The JSON writer of the program's outputs. Members come out in the order
// they are written, so record-shaped objects keep their field order. In
// strings "<", ">" and "&" become \u003c \u003e \u0026 (the text is safe to
// embed in HTML), U+2028 and U+2029 are escaped, invalid UTF-8 becomes
// \ufffd and control characters use the short escapes or \u00XX.
#pragma once

#include <cstdint>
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
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  // Forgets the text written so far but not the place in the document, for
  // a caller that has sent that text on and writes the rest in pieces.
  void clearText() { out_.clear(); }

 private:
  void beforeValue();
  void close(char bracket);
  void newLine(std::size_t depth);

  std::string out_;
  std::vector<char> hasItems_;  // one entry per open container: has it items yet
  bool afterKey_ = false;
  bool indented_;
};

// `text` as a quoted JSON string with the escapes above, appended to `out`.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace quillery
