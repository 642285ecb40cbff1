// One scan: every installed file read, faces given origins and sources
// (source.h), some hidden, the rest grouped into sorted families (families.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "fonts/face.h"
#include "fonts/installed.h"
#include "fonts/records.h"

namespace quillery::fonts {

// How a scan reads its files. Whatever the setting, the result is the same.
struct ScanOptions {
  ScanOptions() = default;
  ScanOptions(unsigned tasks) : threads(tasks) {}  // NOLINT: ScanOptions{1} reads as meant

  // Tasks reading files at once: 0 means one per 32 files, up to one per
  // hardware thread; 1 reads every file in the calling thread.
  unsigned threads = 0;
  // Readers run below every ordinary thread of the system, so that the
  // threads answering requests beside a scan find a core at once (the
  // serving loop's scans); the calling thread keeps its own priority.
  bool background = false;
  // Reads one file; empty means ReadFont. A seam for tests: a reader that
  // throws stands for a file whose reading failed (std::bad_alloc).
  std::function<FontRead(const std::string& path)> read;
};

// Reads every path and builds the scan's result. Never fails as a whole: a
// file whose reading throws (std::bad_alloc under a memory limit) is skipped
// as "unreadable" and the scan goes on; one that cannot be opened for want
// of descriptors counts in Result::Unread. Files are read in parallel, up
// to one task per hardware thread.
Result Scan(const std::string& how, const std::vector<std::string>& paths,
            const std::optional<std::unordered_set<std::string>>& listed,
            const std::optional<OSLists>& lists, const Env& env);
Result Scan(const std::string& how, const std::vector<std::string>& paths,
            const std::optional<std::unordered_set<std::string>>& listed,
            const std::optional<OSLists>& lists, const Env& env, const ScanOptions& options);
// The scan of an installed list, whose folders left unread count in the
// result's Unread too.
Result Scan(const InstalledList& installed, const std::optional<OSLists>& lists, const Env& env,
            const ScanOptions& options = {});

}  // namespace quillery::fonts
