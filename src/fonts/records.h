// The catalogue's records: plain values, filled by the font reader and the
// scan, and only read afterwards. Field order is the order of the catalogue's
// JSON output; texts are UTF-8.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillery::fonts {

// The computer the catalogue runs on.
struct Env {
  std::string OS;    // "macos", "windows" or "linux"
  std::string Home;  // the user's home folder; empty when it cannot be found
  std::map<std::string, std::string> Vars;

  // The value of the first named variable that is set to a non-empty value;
  // empty when none is.
  std::string get(std::initializer_list<std::string_view> names) const;
};

// One entry of a table directory.
struct Table {
  std::string Tag;      // latin1 of the four tag bytes
  std::int64_t Offset;  // absolute position in the file: the face's Base plus the entry's offset
  std::int64_t Length;

  friend bool operator==(const Table&, const Table&) = default;
};

// Who made a face.
struct Maker {
  std::string Code;          // OS/2 vendor code without trailing spaces, or empty
  std::string Manufacturer;  // best name ID 8
  std::string URL;           // best name ID 11
  std::string Words;         // every usable ID 8 then ID 11 text, joined by "\n", lower-cased

  friend bool operator==(const Maker&, const Maker&) = default;
};

// Which file a path led to when it was read: its device and inode. A path
// later bound to another file (replaced, or turned into a link) leads to
// another identity.
struct FileID {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;

  friend bool operator==(const FileID&, const FileID&) = default;
};

// One face of one font file.
struct Face {
  std::string Path;        // as the installed list gave it
  std::int64_t Index = -1; // place in a collection or suitcase; -1 for a single-face file
  std::string Kind;        // "otf", "ttf", "ttc" or "dfont"
  std::int64_t Dir = 0;    // position of the table directory
  std::int64_t Base = 0;   // position that table offsets count from
  std::int64_t End = 0;    // just past the face's bytes, never beyond the file size
  std::uint32_t Version = 0;
  std::vector<Table> Tables;  // directory order, duplicates included
  bool Damaged = false;       // some entry of Tables reaches past End
  std::string Family;
  std::string Style;
  std::string FullName;
  std::string PostscriptName;
  std::int64_t Weight = 400;  // 1 to 1000
  bool Italic = false;
  bool Variable = false;
  std::int64_t FsType = -1;   // OS/2 fsType, or -1 without a usable OS/2 table
  fonts::Maker Maker;
  std::string Origin;  // "own", "optional", "system" or empty
  std::string Source;  // e.g. "Installed by you"
  // The file the scan read; the per-face reads read only that file. Not part
  // of the catalogue.
  FileID File;

  friend bool operator==(const Face&, const Face&) = default;
};

// Faces are shared between a scan's families and the API's identifier map.
using FaceRef = std::shared_ptr<const Face>;

// A group of faces that share a family key.
struct Family {
  std::string Name;    // as the family's first face spells it
  std::string Key;     // Name trimmed and lower-cased
  std::string Origin;  // best origin among the faces, or empty
  std::vector<std::string> Sources;
  std::vector<FaceRef> Faces;  // display order, duplicates removed
};

// A font file that was recognised but not read.
struct Skipped {
  std::string Path;
  std::string Reason;  // "woff", "bitmap", "type1" or "unreadable"

  friend bool operator==(const Skipped&, const Skipped&) = default;
};

struct Hidden {
  std::int64_t Families = 0;
  std::int64_t Fonts = 0;

  friend bool operator==(const Hidden&, const Hidden&) = default;
};

// One scan of the computer's fonts.
struct Result {
  std::string OS;
  std::string How;  // "coretext", "fontconfig" or "folders"
  std::vector<Family> Families;
  std::vector<fonts::Skipped> Skipped;
  fonts::Hidden Hidden;
  std::int64_t Files = 0;
  // Folders and files that could not be opened for want of descriptors or
  // memory: what they hold is not known, so a result with any is not a
  // catalogue of what is installed (nor one to replace a good one with).
  std::int64_t Unread = 0;
};

// The site's lists of the families that come with Windows.
struct WindowsLists {
  std::vector<std::string> System;
  std::vector<std::string> Optional;

  friend bool operator==(const WindowsLists&, const WindowsLists&) = default;
};

struct OSLists {
  std::optional<WindowsLists> Windows;

  friend bool operator==(const OSLists&, const OSLists&) = default;
};

// The Windows record of `lists`, or nothing when the lists or their Windows
// record are absent.
const WindowsLists* windowsOf(const std::optional<OSLists>& lists);

}  // namespace quillery::fonts
