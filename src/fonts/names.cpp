#include "fonts/names.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/utf8.h"

namespace quillery::fonts {
namespace {

// Name tables of a few hundred kilobytes exist (fonts that name every one of
// thousands of glyph variants); 4 MiB is far beyond any real one and bounds
// what a hostile length can make us read.
constexpr std::int64_t kMaxNameBytes = 4 * 1024 * 1024;
constexpr std::int64_t kHeaderBytes = 6;
constexpr std::int64_t kRecordBytes = 12;

constexpr std::uint16_t kUnicode = 0;
constexpr std::uint16_t kMacintosh = 1;
constexpr std::uint16_t kWindows = 3;
constexpr std::uint16_t kMacEnglish = 0;
constexpr std::uint16_t kWindowsUSEnglish = 0x409;

bool isEnglish(const NameRecord& r) {
  return (r.platform == kMacintosh && r.lang == kMacEnglish) ||
         (r.platform == kWindows && r.lang == kWindowsUSEnglish);
}

bool isSeparator(char32_t c) { return c <= 0x1F || c == 0x7F || jsSpace(c); }

// Printable ASCII with single spaces between words, as most names are:
// every separator is a lone space between two kept characters, so cleaning
// would give the same text back.
bool alreadyClean(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {  // text[0] is no space, so text[i - 1] exists
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte > 0x7E || (byte == ' ' && text[i - 1] == ' ')) return false;
  }
  return true;
}

// The record's text, or not decodable once the budget is spent.
Decoded decode(const NameRecord& r, NameBudget& budget) {
  if (!budget.charge(static_cast<std::int64_t>(r.bytes.size()))) return {};
  return textOf(r.platform, r.encoding, r.lang, r.id, r.bytes);
}

}  // namespace

NameBudget::NameBudget(std::int64_t fileSize)
    : limit_(kNameWorkFloor + kNameWorkPerByte * std::max<std::int64_t>(fileSize, 0)) {}

bool NameBudget::charge(std::int64_t bytes) {
  if (spent_ || bytes > limit_ - used_) {
    spent_ = true;
    return false;
  }
  used_ += bytes;
  return true;
}

Expected<NameTable> nameRecords(const FontFile& file, const Table* table, NameBudget& budget) {
  NameTable out;
  if (table == nullptr) return out;
  const std::int64_t length = std::min(table->Length, kMaxNameBytes);
  if (!budget.charge(length)) return out;
  auto read = file.readInto(table->Offset, length, out.data);
  if (!read) return fail("name table: " + read.error().text);
  const Bytes bytes(out.data);
  const std::int64_t size = static_cast<std::int64_t>(bytes.size());
  if (size < kHeaderBytes) return out;
  const std::uint32_t count = u16(bytes, 2).value_or(0);
  const std::int64_t storage = u16(bytes, 4).value_or(0);
  out.records.reserve(std::min<std::int64_t>(count, (size - kHeaderBytes) / kRecordBytes));
  for (std::uint32_t j = 0; j < count; ++j) {
    const std::int64_t at = kHeaderBytes + kRecordBytes * j;
    // A count larger than the table (or the 4 MiB cut) ends the list here.
    if (!fits(size, at, kRecordBytes)) break;
    // Of a fixed size, so the compiler drops the accessors' bounds checks.
    const Bytes record = bytes.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(kRecordBytes));
    const std::int64_t length = u16(record, 8).value_or(0);
    const std::int64_t start = storage + u16(record, 10).value_or(0);
    // One bad string offset does not spoil the other records.
    if (!fits(size, start, length)) continue;
    out.records.push_back(NameRecord{
        .platform = static_cast<std::uint16_t>(u16(record, 0).value_or(0)),
        .encoding = static_cast<std::uint16_t>(u16(record, 2).value_or(0)),
        .lang = static_cast<std::uint16_t>(u16(record, 4).value_or(0)),
        .id = static_cast<std::uint16_t>(u16(record, 6).value_or(0)),
        .bytes = bytes.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length)),
    });
  }
  return out;
}

Decoded utf16be(Bytes bytes) {
  Decoded out;
  if (bytes.size() % 2 != 0) return out;
  out.text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t unit = static_cast<char32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (unit >= 0xD800 && unit <= 0xDBFF && bytes.size() - i >= 4) {
      const char32_t low = static_cast<char32_t>(bytes[i + 2] << 8 | bytes[i + 3]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    appendUtf8(out.text, unit);  // a lone surrogate becomes U+FFFD
  }
  out.decodable = true;
  return out;
}

Decoded textOf(std::uint16_t platform, std::uint16_t encoding, std::uint16_t, std::uint16_t, Bytes bytes) {
  switch (platform) {
    case kUnicode: return utf16be(bytes);
    case kWindows:
      // 0 symbol, 1 Unicode BMP, 10 full repertoire; the CJK code pages are
      // left alone (Windows never needs them next to a Unicode record).
      if (encoding == 0 || encoding == 1 || encoding == 10) return utf16be(bytes);
      return {};
    case kMacintosh: {
      auto legacy = macScript(encoding);
      if (!legacy) return {};
      Decoded out = decodeLegacy(*legacy, bytes);
      // A replacement character means the bytes were not of this script.
      if (out.decodable && out.text.find("\xEF\xBF\xBD") != std::string::npos) out.decodable = false;
      if (!out.decodable) out.text.clear();
      return out;
    }
    default: return {};
  }
}

bool jsSpace(char32_t c) {
  switch (c) {
    case 0x0020: case 0x00A0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::optional<std::string> clean(Decoded decoded) {
  if (!decoded.decodable) return std::nullopt;
  if (alreadyClean(decoded.text)) return std::move(decoded.text);
  const std::string_view text = decoded.text;
  std::string out;
  out.reserve(text.size());
  bool pending = false;  // separators seen since the last kept character
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    bool valid = true;
    const char32_t c = nextChar(text, at, &valid);
    if (isSeparator(c)) {
      pending = true;
      continue;
    }
    if (pending && !out.empty()) out.push_back(' ');
    pending = false;
    if (valid) {
      out.append(text.substr(start, at - start));
    } else {
      appendUtf8(out, kReplacement);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> nameOf(const std::vector<NameRecord>& records, std::uint16_t id, NameBudget& budget) {
  // The first decodable English record decides. Records are only decoded
  // when they can be the answer: English ones in table order, then, if none
  // was decodable, the others from the end until one is.
  for (const NameRecord& r : records) {
    if (r.id != id || !isEnglish(r)) continue;
    Decoded decoded = decode(r, budget);
    if (decoded.decodable) return clean(std::move(decoded));
  }
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    if (r->id != id || isEnglish(*r)) continue;
    Decoded decoded = decode(*r, budget);
    if (decoded.decodable) return clean(std::move(decoded));
  }
  return std::nullopt;
}

}  // namespace quillery::fonts
