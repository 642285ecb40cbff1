// One scan: every installed file read, faces given origins and sources,
// some hidden, the rest grouped into sorted families.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fonts/records.h"

namespace quillery::fonts {

// How a scan reads its files. Whatever the setting, the result is the same.
struct ScanOptions {
  // Tasks reading files at once: 0 means one per hardware thread, 1 reads
  // every file in the calling thread.
  unsigned threads = 0;
};

// Reads every path and builds the scan's result. Never fails as a whole.
// Files are read in parallel, one task per hardware thread.
Result Scan(const std::string& how, const std::vector<std::string>& paths,
            const std::optional<std::unordered_set<std::string>>& listed,
            const std::optional<OSLists>& lists, const Env& env);
Result Scan(const std::string& how, const std::vector<std::string>& paths,
            const std::optional<std::unordered_set<std::string>>& listed,
            const std::optional<OSLists>& lists, const Env& env, const ScanOptions& options);

// (origin, source) of a face at `path` whose family name is `name`.
std::pair<std::string, std::string> SourceOf(const std::string& path, const Env& env, const std::string& name,
                                             const std::optional<OSLists>& lists);

// The name of the application folder right after the first `marker` in
// `path` (up to the next "/" or "\\"), or empty when `marker` is not there.
std::string appIn(std::string_view path, std::string_view marker);

// Groups faces into families, sorted.
std::vector<Family> FamiliesOf(const std::vector<FaceRef>& faces);

// FamiliesOf one face at a time: of faces repeated within a family only the
// best one is held, so a scan keeps no more faces than its result does.
// finish() gives what FamiliesOf gives for the faces added, in their order.
class FamilyGrouper {
 public:
  // Gives the face that is not kept, if any: `face` itself or the one it
  // replaces (a caller may want to free it elsewhere).
  FaceRef add(FaceRef face);
  // The same, with `key` already known to be FamilyKey(displayName(*face)).
  FaceRef add(FaceRef face, std::string key);
  std::vector<Family> finish();

 private:
  struct Kept {
    int rank;
    std::size_t seq;  // place among the faces added
    FaceRef face;
  };
  struct Group {
    std::string name;
    std::string key;
    std::vector<Kept> kept;
    std::unordered_map<std::string, std::size_t> byIdentity;  // identity to place in kept
  };
  std::vector<Group> groups_;
  std::unordered_map<std::string, std::size_t> byKey_;
  std::size_t seq_ = 0;
};

// Family, else FullName, else PostscriptName.
const std::string& displayName(const Face& face);

std::string FamilyKey(std::string_view name);  // trimmed (Unicode White_Space), Unicode lower case
std::string OSFontKey(std::string_view name);  // NFKC, lower case, [0-9a-z] and >= U+00C0
bool IsHidden(std::string_view name);          // begins with "."

// Unicode lower case (full case mapping, root locale); invalid UTF-8 becomes U+FFFD.
// Takes the text by value so that ASCII text is lowered in place.
std::string unicodeLower(std::string text);

}  // namespace quillery::fonts
