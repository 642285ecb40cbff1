// One scan: every installed file read, faces given origins and sources
// (source.h), some hidden, the rest grouped into sorted families (families.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "fonts/face.h"
#include "fonts/installed.h"
#include "fonts/records.h"

namespace quillery::fonts {

// What one scan leaves to the next: every file's outcome with the file's
// status when it was read, when that scan started, and its result. Empty
// until a scan that was given it ends; one scan at a time may use it, and
// one that never ends (a Scanner dropped before finish) leaves it empty.
class ScanMemory {
 public:
  ScanMemory();
  ~ScanMemory();
  ScanMemory(const ScanMemory&) = delete;
  ScanMemory& operator=(const ScanMemory&) = delete;

  std::size_t files() const;  // files remembered

 private:
  friend class Scanner;
  struct Files;
  std::unique_ptr<Files> files_;
};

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
  // The last scan's outcomes: a file whose device, inode, size and times are
  // those it had then, and whose times are older than that scan's start, is
  // taken from there instead of being read, and a file read again that gives
  // what it gave then keeps the face records of then. When every file of the
  // same list keeps its outcome, the result is the last one, face records
  // and all. The memory then holds this scan's. Null: every file is read
  // and nothing kept.
  ScanMemory* memory = nullptr;
  // Once a stop is asked for, files not read yet are not read: each counts
  // as unread, so the result is no catalogue, and it comes at once.
  StopToken stop;
  // When this scan starts, in nanoseconds since 1970, for the next scan's
  // test above; empty means the wall clock. A seam for tests.
  std::optional<std::int64_t> started;
};

// One scan whose files may be read before the whole list is known: paths
// handed to read() are read at once, in parallel, and finish() makes the
// result over the final list, in its order, exactly as a plain loop over it
// reading one file after another would. Paths read early that the final
// list lacks cost their reading and nothing else; paths of the final list
// not read early are read then. With a memory, the last scan's paths are
// handed in at once. `lists` and `env` must outlive it.
class Scanner {
 public:
  Scanner(const std::optional<OSLists>& lists, const Env& env, const ScanOptions& options = {});
  ~Scanner();  // waits for the files being read, leaves the others
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Starts reading `paths` (repeats of paths handed in before are passed
  // over). From one thread at a time.
  void read(std::span<const std::string> paths);
  // read() as the installed list's early paths.
  EarlyPaths early();

  // The result over `paths`, each read once. Called once.
  Result finish(const std::string& how, const std::vector<std::string>& paths,
                const std::optional<std::unordered_set<std::string>>& listed);
  // The result over an installed list, whose folders left unread count in
  // the result's Unread too.
  Result finish(const InstalledList& installed);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads every path and builds the scan's result. Never fails as a whole: a
// file whose reading throws (std::bad_alloc under a memory limit) is skipped
// as "unreadable" and the scan goes on; one that cannot be opened for want
// of descriptors, or whose outcome finds no memory to be kept in, counts in
// Result::Unread. Files are read in parallel, up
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
