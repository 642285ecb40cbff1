// The font file of a face, as a page fetches it to use the font: the whole
// file, or for a suitcase face the one resource that is an sfnt font; and the
// check every per-face read makes that the file is the one the scan read.
#include <span>

#include "fonts/container.h"
#include "fonts/reads.h"

namespace quillery::fonts {

std::optional<FontFile> openScanned(const Face& face) {
  auto opened = openFont(face.Path);
  if (!opened || opened->id() != face.File) return std::nullopt;
  return std::move(*opened);
}

std::optional<FaceFile> FileOf(const Face& face) {
  std::optional<FontFile> opened = openScanned(face);
  if (!opened) return std::nullopt;
  // The size the file has now: a collection is given whole even if it grew.
  std::int64_t start = 0;
  std::int64_t end = opened->size();
  if (face.Kind == "dfont") {
    start = face.Base;
    end = face.End;
  }
  // A suitcase that shrank since the scan gives nothing.
  if (start >= end || !fits(opened->size(), start, end - start)) return std::nullopt;
  return FaceFile{std::move(*opened), start, end - start};
}

std::optional<std::vector<std::uint8_t>> FileBytesOf(const Face& face) {
  const std::optional<FaceFile> found = FileOf(face);
  if (!found) return std::nullopt;
  std::vector<std::uint8_t> out;
  if (!found->file.readInto(found->offset, found->length, out)) return std::nullopt;
  return out;
}

}  // namespace quillery::fonts
