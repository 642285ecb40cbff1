// The font file of a face, as a page fetches it to use the font: the whole
// file, or for a suitcase face the one resource that is an sfnt font.
#include <span>

#include "fonts/container.h"
#include "fonts/reads.h"

namespace quillery::fonts {

std::optional<std::vector<std::uint8_t>> FileOf(const Face& face) {
  auto opened = openFont(face.Path);
  if (!opened) return std::nullopt;
  const FontFile& file = *opened;
  // The size the file has now: a collection is given whole even if it grew.
  std::int64_t start = 0;
  std::int64_t end = file.size();
  if (face.Kind == "dfont") {
    start = face.Base;
    end = face.End;
  }
  // Checked before the buffer is sized from the range: a suitcase that shrank
  // since the scan gives nothing.
  if (start >= end || !fits(file.size(), start, end - start)) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end - start));
  if (!file.readInto(start, std::span<std::uint8_t>(bytes))) return std::nullopt;
  return bytes;
}

}  // namespace quillery::fonts
