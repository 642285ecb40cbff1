// One scan: every installed file read, faces given origins and sources,
// some hidden, the rest grouped into sorted families.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fonts/records.h"

namespace quillery::fonts {

// Reads every path and builds the scan's result. Never fails as a whole.
Result Scan(const std::string& how, const std::vector<std::string>& paths,
            const std::optional<std::unordered_set<std::string>>& listed,
            const std::optional<OSLists>& lists, const Env& env);

// (origin, source) of a face at `path` whose family name is `name`.
std::pair<std::string, std::string> SourceOf(const std::string& path, const Env& env, const std::string& name,
                                             const std::optional<OSLists>& lists);

// Groups faces into families, sorted.
std::vector<Family> FamiliesOf(const std::vector<FaceRef>& faces);

std::string FamilyKey(std::string_view name);  // trimmed, Unicode lower case
std::string OSFontKey(std::string_view name);  // NFKC, lower case, [0-9a-z] and >= U+00C0
bool IsHidden(std::string_view name);          // begins with "."

}  // namespace quillery::fonts
