#include "fonts/families.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include "base/text.h"
#include "base/utf8.h"

namespace quillery::fonts {

namespace {

// `piece` is one of icuPieces, so its length fits ICU's 32 bits.
icu::UnicodeString fromUtf8(std::string_view piece) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<std::int32_t>(piece.size())));
}

// The kept face's place in display order: weight, upright before italic.
std::int64_t weightKey(const Face& face) { return face.Weight * 2 + (face.Italic ? 1 : 0); }

// A face's identity within its family, for dropping repeated faces.
const std::string& identityOf(const Face& face) {
  if (!face.PostscriptName.empty()) return face.PostscriptName;
  if (!face.FullName.empty()) return face.FullName;
  return face.Style;
}

}  // namespace

int rankOf(std::string_view origin) {
  if (origin == "own") return 0;
  if (origin == "optional") return 1;
  if (origin == "system") return 2;
  return 3;
}

const std::string& displayName(const Face& face) {
  if (!face.Family.empty()) return face.Family;
  if (!face.FullName.empty()) return face.FullName;
  return face.PostscriptName;
}

bool IsHidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

std::string FamilyKey(std::string_view name) {
  if (isAscii(name)) return unicodeLower(std::string(trimAsciiSpace(name)));
  // Unicode White_Space: what a name table may pad a family name with beyond
  // ASCII, such as no-break spaces or ideographic spaces. An invalid sequence
  // reads as U+FFFD, which is none.
  std::size_t start = std::string_view::npos;
  std::size_t end = 0;
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t from = at;
    if (u_isUWhiteSpace(static_cast<UChar32>(nextChar(name, at)))) continue;
    if (start == std::string_view::npos) start = from;
    end = at;
  }
  if (start == std::string_view::npos) return {};
  return unicodeLower(std::string(name.substr(start, end - start)));
}

std::string OSFontKey(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = isAscii(name) ? nullptr : icu::Normalizer2::getNFKCInstance(status);
  std::string out;
  for (std::string_view piece : icuPieces(name)) {
    icu::UnicodeString text = fromUtf8(piece);
    if (nfkc != nullptr && U_SUCCESS(status)) {
      icu::UnicodeString normal = nfkc->normalize(text, status);
      if (U_SUCCESS(status)) text = std::move(normal);
    }
    // Root locale, so the key never depends on the user's language (a
    // Turkish default locale would lower "I" to a dotless i).
    text.toLower(icu::Locale::getRoot());
    for (std::int32_t at = 0; at < text.length();) {
      UChar32 c = text.char32At(at);
      at += U16_LENGTH(c);
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
        out += static_cast<char>(c);
      } else if (c >= 0xC0 && !U_IS_SURROGATE(c)) {
        icu::UnicodeString(c).toUTF8String(out);
      }
    }
  }
  return out;
}

FaceRef FamilyGrouper::add(FaceRef face) {
  std::string key = FamilyKey(displayName(*face));
  return add(std::move(face), std::move(key));
}

FaceRef FamilyGrouper::add(FaceRef face, std::string key) {
  std::size_t seq = seq_++;
  auto [place, created] = byKey_.try_emplace(key, groups_.size());
  if (created) groups_.push_back(Group{displayName(*face), std::move(key), {}, {}});
  Group& group = groups_[place->second];

  // Of two faces with one identity the better origin stays, and among equal
  // origins the one met first: the same faces a stable sort by origin rank
  // followed by dropping later repeats would keep.
  int rank = rankOf(face->Origin);
  auto [known, fresh] = group.byIdentity.try_emplace(identityOf(*face), group.kept.size());
  if (fresh) {
    group.kept.push_back(Kept{rank, seq, std::move(face)});
    return nullptr;
  }
  Kept& kept = group.kept[known->second];
  if (rank >= kept.rank) return face;
  FaceRef replaced = std::move(kept.face);
  kept = Kept{rank, seq, std::move(face)};
  return replaced;
}

std::vector<Family> FamilyGrouper::finish() {
  std::vector<std::pair<std::string, Family>> sorted;  // lower-cased name, family
  sorted.reserve(groups_.size());
  for (Group& group : groups_) {
    std::vector<Kept>& kept = group.kept;
    std::sort(kept.begin(), kept.end(),
              [](const Kept& a, const Kept& b) { return std::tie(a.rank, a.seq) < std::tie(b.rank, b.seq); });
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
      std::int64_t ka = weightKey(*a.face);
      std::int64_t kb = weightKey(*b.face);
      if (ka != kb) return ka < kb;
      return a.face->Style < b.face->Style;
    });

    Family family;
    family.Name = std::move(group.name);
    family.Key = std::move(group.key);
    family.Faces.reserve(kept.size());
    int best = 3;
    for (Kept& k : kept) {
      best = std::min(best, k.rank);
      if (std::find(family.Sources.begin(), family.Sources.end(), k.face->Source) == family.Sources.end()) {
        family.Sources.push_back(k.face->Source);
      }
      family.Faces.push_back(std::move(k.face));
    }
    static constexpr const char* kOrigins[] = {"own", "optional", "system"};
    if (best < 3) family.Origin = kOrigins[best];
    std::string lower = unicodeLower(family.Name);
    sorted.emplace_back(std::move(lower), std::move(family));
  }
  groups_.clear();
  byKey_.clear();
  seq_ = 0;

  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Family> families;
  families.reserve(sorted.size());
  for (auto& entry : sorted) families.push_back(std::move(entry.second));
  return families;
}

std::vector<Family> FamiliesOf(const std::vector<FaceRef>& faces) {
  FamilyGrouper grouper;
  for (const FaceRef& face : faces) grouper.add(face);
  return grouper.finish();
}

}  // namespace quillery::fonts
