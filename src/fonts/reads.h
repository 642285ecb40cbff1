// What the pages may ask about one face after a scan: its OpenType feature
// tags, its record (a small sfnt font of the face's naming and metric tables,
// without outlines) and its font file.
//
// Each call opens the face's file again by its path, checks on the opened
// descriptor that it is the very file the scan read (the same device and
// inode), reads only what it needs at the positions the scan stored in the
// Face, and closes the file on every way out. A path that now leads to
// another file (replaced, or turned into a link) is read as a face whose
// file has gone. The Face is only read, so any number of threads may call these at
// once for the same face. Every failure (a damaged face or unknown sfnt
// version where that matters, a file that has gone, shrunk or become a
// folder or pipe, any read error) gives nothing; callers cannot tell them
// apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fonts/container.h"
#include "fonts/records.h"

namespace quillery::fonts {

// The face's file opened for reading, when the path still leads to the file
// the scan read: same device and inode, checked with fstat on the opened
// descriptor, so nothing can swap the file between the check and the reads.
std::optional<FontFile> openScanned(const Face& face);

// A face's font as it lies in its open file, to be sent from there without
// holding it in memory: `length` bytes at `offset`.
struct FaceFile {
  FontFile file;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

// The distinct valid feature tags (four letters, digits or spaces) of every
// GSUB and GPOS table of the face, in ascending byte order. A face without
// either table, or without valid tags, gives an empty list.
std::optional<std::vector<std::string>> FeaturesOf(const Face& face);
// The same from `file`, the face's file as openScanned opened it; nothing
// when the file is no longer as it was then once everything is read (a write
// between, even in place at the same size, could have mixed old and new).
std::optional<std::vector<std::string>> FeaturesIn(const Face& face, const FontFile& file);

// The face's record: an sfnt file with the face's own version and its OS/2,
// cmap, fvar, head, hhea, maxp, name and a version 3.0 post table (those it
// has; OS/2, cmap, head, hhea, maxp and name are required), table checksums
// and head's checkSumAdjustment set as OpenType defines them.
std::optional<std::vector<std::uint8_t>> RecordOf(const Face& face);
// The same from `file`, checked after the reads as FeaturesIn is.
std::optional<std::vector<std::uint8_t>> RecordIn(const Face& face, const FontFile& file);

// The face's font: the whole file as large as it is now for kinds "otf",
// "ttf" and "ttc" (a collection is given whole), the resource for kind
// "dfont" (a stand-alone sfnt font). Given for damaged faces too. Nothing is
// read yet: the caller sends or reads the range.
std::optional<FaceFile> FileOf(const Face& face);
// The same range read into memory with one read, for a caller that needs the
// bytes themselves.
std::optional<std::vector<std::uint8_t>> FileBytesOf(const Face& face);

}  // namespace quillery::fonts
