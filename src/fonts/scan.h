// One scan: every installed file read, faces given origins and sources
// (source.h), some hidden, the rest grouped into sorted families (families.h).
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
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

}  // namespace quillery::fonts
