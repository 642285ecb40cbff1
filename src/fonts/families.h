// Family keys, the key that matches the site's Windows lists, and grouping
// faces into sorted families.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fonts/records.h"

namespace quillery::fonts {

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

// Rank of a face's origin: own before optional before system before the rest.
int rankOf(std::string_view origin);

}  // namespace quillery::fonts
