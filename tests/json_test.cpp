#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace quillery {
namespace {

using namespace std::string_literals;

std::string jsonText(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in;
    std::string want;  // without the surrounding quotes
  };
  const Case cases[] = {
      {"plain text / slash", "plain text / slash"},
      {"<b>&amp;</b>", R"(\u003cb\u003e\u0026amp;\u003c/b\u003e)"},
      {"\"quoted\" back\\slash", R"(\"quoted\" back\\slash)"},
      {"\n\r\t\b\f", R"(\n\r\t\b\f)"},
      {"\x01\x1f\x0b"s, R"(\u0001\u001f\u000b)"},
      {"a\0b"s, R"(a\u0000b)"},
      {"\x7f", "\x7f"},  // DEL is no control character to JSON
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},  // their neighbours stay
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Invalid UTF-8: one \ufffd per maximal invalid subpart.
      {"a\x80z", R"(a\ufffdz)"},                      // lone continuation byte
      {"a\xe2\x82", R"(a\ufffd)"},                    // sequence cut by the end
      {"\xe2\x82z", R"(\ufffdz)"},                    // sequence cut by an ASCII byte
      {"\xe2\x82\xe2\x82\xac", R"(\ufffd)" "\xe2\x82\xac"},  // cut by the next sequence's lead
      {"\xc0\xaf", R"(\ufffd\ufffd)"},                // overlong "/"
      {"\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},      // overlong, three bytes
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},      // a surrogate encoded
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
      {"\xff\xfe", R"(\ufffd\ufffd)"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD is kept as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(jsonText(c.in), "\"" + c.want + "\"");
  }
}

// The escapes written one character at a time, without runs or tables.
std::string plainJsonText(std::string_view text) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < text.size()) {
    bool valid = true;
    const char32_t c = nextChar(text, at, &valid);
    char hex[8];
    if (!valid) {
      out += "\\ufffd";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : c == '\b' ? "\\b" : "\\f";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x2028 || c == 0x2029) {
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(c));
      out += hex;
    } else {
      appendUtf8(out, c);
    }
  }
  return out + "\"";
}

// Every kind of piece (plain run, short escape, \u00XX, escaped separator,
// kept multi-byte character, invalid byte, cut sequence) at the start, the
// end and next to every other kind.
TEST(JsonString, EqualsTheCharacterByCharacterEscapes) {
  const std::string pieces[] = {"ab", "\n", "\"", "\\", "\x01"s, "\0"s, "<", "&", "\xe2\x80\xa8", "\xc3\xa9",
                                "\xf0\x9f\x98\x80", "\x80", "\xe2\x82", "\xff", "\x7f"};
  for (const std::string& first : pieces) {
    for (const std::string& second : pieces) {
      for (const std::string& third : {""s, "x"s, "\xe2\x80\xa9"s}) {
        // Plain text around them, so that they fall at every place of the
        // eight-byte words that are copied whole, and across two of them.
        for (const std::size_t before : {0u, 3u, 7u, 8u, 13u}) {
          const std::string text = std::string(before, 'a') + first + second + third + std::string(9, 'z');
          SCOPED_TRACE(plainJsonText(text));
          EXPECT_EQ(jsonText(text), plainJsonText(text));
        }
      }
    }
  }
}

// Every byte value at every place of a text of two words: the word test
// must let none through that needs more than copying.
TEST(JsonString, EveryByteAtEveryPlaceOfAWord) {
  for (int byte = 0; byte < 0x100; ++byte) {
    for (std::size_t at = 0; at < 16; ++at) {
      std::string text(17, 'm');
      text[at] = static_cast<char>(byte);
      ASSERT_EQ(jsonText(text), plainJsonText(text)) << "byte " << byte << " at " << at;
    }
  }
}

TEST(JsonString, AppendsToWhatIsThere) {
  std::string out = "x:";
  appendJsonString(out, "&");
  EXPECT_EQ(out, R"(x:"\u0026")");
}

// One document with every kind of value, nesting and empty containers.
void writeSample(JsonWriter& w) {
  w.beginObject();
  w.key("name");
  w.string("A & B");
  w.key("n");
  w.number(-9007199254740993);
  w.key("list");
  w.beginArray();
  w.number(1);
  w.beginObject();
  w.key("yes");
  w.boolean(true);
  w.key("no");
  w.boolean(false);
  w.endObject();
  w.beginArray();
  w.endArray();
  w.null();
  w.endArray();
  w.key("empty");
  w.beginObject();
  w.endObject();
  w.key("none");
  w.beginArray();
  w.endArray();
  w.endObject();
}

TEST(JsonWriter, Compact) {
  JsonWriter w(JsonWriter::Style::kCompact);
  writeSample(w);
  EXPECT_EQ(w.text(),
            R"({"name":"A \u0026 B","n":-9007199254740993,"list":[1,{"yes":true,"no":false},[],null],)"
            R"("empty":{},"none":[]})");
}

TEST(JsonWriter, IndentedByTwoSpacesALevel) {
  JsonWriter w(JsonWriter::Style::kIndented);
  writeSample(w);
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"name\": \"A \\u0026 B\",\n"
            "  \"n\": -9007199254740993,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"yes\": true,\n"
            "      \"no\": false\n"
            "    },\n"
            "    [],\n"
            "    null\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": []\n"
            "}");
}

TEST(JsonWriter, EmptyTopLevelContainersAndKeysAreEscaped) {
  for (auto style : {JsonWriter::Style::kCompact, JsonWriter::Style::kIndented}) {
    JsonWriter object(style);
    object.beginObject();
    object.endObject();
    EXPECT_EQ(object.text(), "{}");

    JsonWriter array(style);
    array.beginArray();
    array.endArray();
    EXPECT_EQ(array.text(), "[]");

    JsonWriter keyed(style);
    keyed.beginObject();
    keyed.key("<k>");
    keyed.string("");
    keyed.endObject();
    EXPECT_EQ(keyed.take(), style == JsonWriter::Style::kCompact ? R"({"\u003ck\u003e":""})"
                                                                 : "{\n  \"\\u003ck\\u003e\": \"\"\n}");
  }
}

}  // namespace
}  // namespace quillery
