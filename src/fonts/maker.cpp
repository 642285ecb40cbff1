// Who made a face: the manufacturer (name ID 8) and vendor URL (name ID 11)
// texts of its name table, best language first, and the OS/2 vendor code.
#include "base/text.h"
#include "fonts/face.h"

namespace quillery::fonts {

namespace {

constexpr std::uint16_t kManufacturer = 8;
constexpr std::uint16_t kVendorURL = 11;

int makerRank(const NameRecord& record) {
  if (record.platform == 3 && record.lang == 0x409) return 0;  // Windows US English
  if (record.platform == 1 && record.lang == 0) return 1;      // Mac English
  if (record.platform == 3) return 2;
  return 3;
}

// Maker texts are decoded apart from the names: outside the Mac platform as
// UTF-16 whatever the encoding ID says, and of the Mac records only Mac Roman.
// Each record decoded is charged to `budget`; once it is spent, none is.
std::optional<std::string> makerText(const NameRecord& record, NameBudget& budget) {
  if (record.platform == 1 && record.encoding != 0) return std::nullopt;
  if (!budget.charge(static_cast<std::int64_t>(record.bytes.size()))) return std::nullopt;
  if (record.platform == 1) {
    return clean(textOf(record.platform, record.encoding, record.lang, record.id, record.bytes));
  }
  return clean(utf16be(record.bytes));
}

// Appends every kept text of name ID `id` to `words`, in table order, and
// gives the one of the lowest rank, the earliest among equals.
std::string collect(const std::vector<NameRecord>& records, std::uint16_t id, std::string& words,
                    NameBudget& budget) {
  std::string best;
  int bestRank = 4;
  for (const NameRecord& record : records) {
    if (record.id != id) continue;
    auto text = makerText(record, budget);
    if (!text) continue;
    if (!words.empty()) words.push_back('\n');
    words += *text;
    if (const int rank = makerRank(record); rank < bestRank) {
      bestRank = rank;
      best = std::move(*text);
    }
  }
  return best;
}

}  // namespace

Maker makerInfo(const std::vector<NameRecord>& records, std::string code, NameBudget& budget) {
  Maker maker;
  maker.Code = std::move(code);
  std::string words;
  maker.Manufacturer = collect(records, kManufacturer, words, budget);
  maker.URL = collect(records, kVendorURL, words, budget);
  maker.Words = unicodeLower(std::move(words));
  return maker;
}

}  // namespace quillery::fonts
