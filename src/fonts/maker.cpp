// Who made a face: the manufacturer (name ID 8) and vendor URL (name ID 11)
// texts of its name table, best language first, and the OS/2 vendor code.
#include "base/text.h"
#include "fonts/face.h"

namespace quillery::fonts {

namespace {

constexpr std::uint16_t kManufacturer = 8;
constexpr std::uint16_t kVendorURL = 11;

// The words' cap. A real face's words are a maker named in a few languages
// and a URL or two, well under a kilobyte; a hostile table can repeat one
// 64 KiB text 65,535 times. Texts past the cap are left out and the one that
// reaches it is cut at a character boundary.
constexpr std::size_t kMaxWords = 64 * 1024;

// No room left for a line feed and a character.
bool full(const std::string& words) { return !words.empty() && words.size() + 1 >= kMaxWords; }

// Appends `text` to `words`, after a line feed when words are not empty,
// within kMaxWords.
void addWord(std::string& words, std::string_view text) {
  if (full(words)) return;
  const std::size_t separator = words.empty() ? 0 : 1;
  const std::string_view kept = utf8Prefix(text, kMaxWords - words.size() - separator);
  if (kept.empty()) return;
  if (separator != 0) words.push_back('\n');
  words += kept;
}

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
// gives the one of the lowest rank, the earliest among equals. Once the words
// are full, only a record that could rank better is decoded.
std::string collect(const std::vector<NameRecord>& records, std::uint16_t id, std::string& words,
                    NameBudget& budget) {
  std::string best;
  int bestRank = 4;
  for (const NameRecord& record : records) {
    if (record.id != id) continue;
    const int rank = makerRank(record);
    if (full(words) && rank >= bestRank) continue;
    auto text = makerText(record, budget);
    if (!text) continue;
    addWord(words, *text);
    if (rank < bestRank) {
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
  // Lower case can be longer (U+0130 is two bytes, its lower case three).
  maker.Words = unicodeLower(std::move(words));
  maker.Words.resize(utf8Prefix(maker.Words, kMaxWords).size());
  if (!maker.Words.empty() && maker.Words.back() == '\n') maker.Words.pop_back();
  return maker;
}

}  // namespace quillery::fonts
