// Who made a face: the manufacturer (name ID 8) and vendor URL (name ID 11)
// texts of its name table, best language first, and the OS/2 vendor code.
#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "fonts/face.h"

namespace quillery::fonts {

namespace {

constexpr std::uint16_t kManufacturer = 8;
constexpr std::uint16_t kVendorURL = 11;

// One maker text with its rank, 0 best to 3 worst.
struct Said {
  std::string text;
  int rank;
};

int makerRank(const NameRecord& record) {
  if (record.platform == 3 && record.lang == 0x409) return 0;  // Windows US English
  if (record.platform == 1 && record.lang == 0) return 1;      // Mac English
  if (record.platform == 3) return 2;
  return 3;
}

// Maker texts are decoded apart from the names: outside the Mac platform as
// UTF-16 whatever the encoding ID says, and of the Mac records only Mac Roman.
std::optional<std::string> makerText(const NameRecord& record) {
  if (record.platform == 1) {
    if (record.encoding != 0) return std::nullopt;
    return clean(textOf(record.platform, record.encoding, record.lang, record.id, record.bytes));
  }
  return clean(utf16be(record.bytes));
}

// The lowest rank, the earliest among equals; empty when there is none.
std::string best(const std::vector<Said>& said) {
  auto it = std::min_element(said.begin(), said.end(), [](const Said& a, const Said& b) { return a.rank < b.rank; });
  return it == said.end() ? std::string() : it->text;
}

std::string lowerCase(std::string text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // ASCII lower-cases to ASCII under the root locale; most maker texts are ASCII.
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  }
  std::string lowered;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
  return lowered;
}

}  // namespace

Maker makerInfo(const std::vector<NameRecord>& records, std::string code) {
  std::vector<Said> manufacturers;
  std::vector<Said> urls;
  for (const NameRecord& record : records) {
    if (record.id != kManufacturer && record.id != kVendorURL) continue;
    auto text = makerText(record);
    if (!text) continue;
    (record.id == kManufacturer ? manufacturers : urls).push_back({std::move(*text), makerRank(record)});
  }

  Maker maker;
  maker.Code = std::move(code);
  maker.Manufacturer = best(manufacturers);
  maker.URL = best(urls);
  std::string words;
  for (const auto* list : {&manufacturers, &urls}) {
    for (const Said& said : *list) {
      if (!words.empty()) words.push_back('\n');
      words += said.text;
    }
  }
  maker.Words = lowerCase(std::move(words));
  return maker;
}

}  // namespace quillery::fonts
