// One scan of the installed list. Files are read, and their faces given
// sources and keys, by a pool of tasks as their paths come in; the outcomes
// are taken strictly in the final list's order by the calling thread, which
// reads the files no task has claimed yet itself, so the result is the one a
// plain loop over the list would give.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/system.h"
#include "fonts/descriptors.h"
#include "fonts/face.h"
#include "fonts/families.h"
#include "fonts/scan.h"
#include "fonts/source.h"

namespace quillery::fonts {

namespace {

// One file's outcome made ready for the result: everything that depends on
// the file, its path and the system alone, worked out by the task that read
// it. The same file read again gives the same outcome, so a rescan may take
// it from the last scan instead.
struct Prepared {
  bool unread = false;  // not opened for want of descriptors or memory
  bool recognised = false;
  std::string reason;  // recognised but skipped
  struct Shown {
    std::string key;  // FamilyKey of the display name
    FaceRef face;     // Origin and Source set
    bool dotted;      // the display name begins with "."
  };
  std::vector<Shown> faces;  // in the file's face order
};

// An outcome in an allocation of its own, or null when there was no room
// for it: the file then counts as unread, as one that memory ran out for.
std::unique_ptr<Prepared> boxed(Prepared&& out) noexcept {
  try {
    return std::make_unique<Prepared>(std::move(out));
  } catch (...) {
    return nullptr;
  }
}

// What a null outcome stands for.
const Prepared& unreadOutcome() {
  static const Prepared unread = [] {
    Prepared out;
    out.unread = true;
    return out;
  }();
  return unread;
}

// Whether two outcomes of a file that was read both times are alike in
// everything the result takes from them.
bool sameOutcome(const Prepared& a, const Prepared& b) {
  if (a.unread || b.unread || a.recognised != b.recognised || a.reason != b.reason ||
      a.faces.size() != b.faces.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.faces.size(); ++i) {
    const Prepared::Shown& x = a.faces[i];
    const Prepared::Shown& y = b.faces[i];
    if (x.key != y.key || x.dotted != y.dotted || !(*x.face == *y.face)) return false;
  }
  return true;
}

class Preparer {
 public:
  Preparer(const std::optional<OSLists>& lists, const Env& env,
           const std::function<FontRead(const std::string&)>& read)
      : lists_(lists), env_(env), read_(read) {}

  // Reads and prepares one file. A failure on the way (memory running out is
  // the one that throws) skips the file and never ends the scan. Only reads
  // its inputs, so any number of tasks may call it at once.
  Prepared operator()(const std::string& path) const noexcept {
    try {
      return prepare(path, read_ ? read_(path) : ReadFont(path));
    } catch (...) {
      Prepared out;  // nothing here allocates: the reason fits in the string itself
      out.recognised = true;
      out.reason = "unreadable";
      return out;
    }
  }

 private:
  Prepared prepare(const std::string& path, FontRead read) const {
    Prepared out;
    out.unread = read.unread;
    out.recognised = read.recognised;
    if (!read.recognised) return out;
    if (!read.reason.empty()) {
      out.reason = std::move(read.reason);
      return out;
    }
    out.faces.reserve(read.faces.size());
    for (Face& face : read.faces) {
      const std::string& name = !face.Family.empty() ? face.Family : face.FullName;
      auto [origin, source] = SourceOf(path, env_, name, lists_);
      std::string key = FamilyKey(displayName(face));
      const bool dotted = IsHidden(displayName(face));
      face.Origin = std::move(origin);
      face.Source = std::move(source);
      out.faces.push_back({std::move(key), std::make_shared<const Face>(std::move(face)), dotted});
    }
    return out;
  }

  const std::optional<OSLists>& lists_;
  const Env& env_;
  const std::function<FontRead(const std::string&)>& read_;
};

// Builds the result from the files' outcomes, taken in path order.
class Collector {
 public:
  Collector(const std::string& how, std::size_t files, const Env& env,
            const std::optional<std::unordered_set<std::string>>& listed)
      : listed_(listed) {
    result_.OS = env.OS;
    result_.How = how;
    result_.Files = static_cast<std::int64_t>(files);
  }

  // Takes what the result keeps of `file`, which stays as it was.
  void take(const std::string& path, const Prepared& file) {
    if (file.unread) ++result_.Unread;
    if (!file.recognised) return;
    if (!file.reason.empty()) {
      result_.Skipped.push_back(Skipped{path, file.reason});
      return;
    }
    for (const Prepared::Shown& s : file.faces) {
      if (s.dotted || unlisted(*s.face)) {
        hidden_[s.key].insert(hiddenName(*s.face, path));
      } else {
        // A repeat the grouper refuses is still held by the outcome: nothing
        // is freed here.
        (void)families_.add(s.face, s.key);
      }
    }
  }

  Result finish() && {
    result_.Families = families_.finish();
    result_.Hidden.Families = static_cast<std::int64_t>(hidden_.size());
    for (const auto& [key, names] : hidden_) result_.Hidden.Fonts += static_cast<std::int64_t>(names.size());
    return std::move(result_);
  }

 private:
  // A system face that the font manager does not offer to applications
  // (fonts kept for the system's own use) is not offered to pages either.
  bool unlisted(const Face& face) const {
    return listed_ && !listed_->empty() && (face.Origin == "system" || face.Origin == "optional") &&
           !face.PostscriptName.empty() && !listed_->contains(face.PostscriptName);
  }

  static std::string hiddenName(const Face& face, const std::string& path) {
    if (!face.PostscriptName.empty()) return face.PostscriptName;
    if (!face.FullName.empty()) return face.FullName;
    return path + "#" + std::to_string(std::max<std::int64_t>(face.Index, 0));
  }

  const std::optional<std::unordered_set<std::string>>& listed_;
  Result result_;
  FamilyGrouper families_;
  std::unordered_map<std::string, std::unordered_set<std::string>> hidden_;  // family key to face names
};

// What an entry with a path of its own holds besides: a scan with a memory
// gives every entry one, a scan without one those read early alone.
struct Owned {
  std::string path;
  bool stamped = false;  // `stamp` is the file's status taken before it was read
  // Carried over from the last scan, its stamp and outcome those of then.
  bool fromLast = false;
  // Its outcome is the very one of the last scan: the file was as it was,
  // or read again it gave the same.
  bool same = false;
  FileStamp stamp;
};

// One path of a scan and its outcome. `state` goes from free to claimed (by
// the reader or the taker that reads it) to done. Kept small, its outcome
// apart: a scan without a memory over a walk has one for every file, and
// outcomes for a window's worth of them.
struct Entry {
  enum : std::uint32_t { kFree, kClaimed, kDone };
  static constexpr std::uint32_t kUnlisted = UINT32_MAX;
  const std::string* path = nullptr;  // `owned`'s, or the caller's list's own
  std::unique_ptr<Owned> owned;
  std::atomic<std::uint32_t> state{kFree};
  std::uint32_t lastAt = kUnlisted;  // its last place in the final list
  std::unique_ptr<Prepared> out;     // once done; null: unread

  const Prepared& outcome() const { return out ? *out : unreadOutcome(); }
};

// Entries in blocks that never move, so that readers may use the ones
// published while more are added.
class Entries {
 public:
  // More font files than this is no font list; the rest are passed over.
  static constexpr std::size_t kBlock = 1024;
  static constexpr std::size_t kMaxBlocks = 4096;
  static_assert(kBlock * kMaxBlocks < Entry::kUnlisted);

  Entries() : blocks_(new std::unique_ptr<Entry[]>[kMaxBlocks]) {}

  Entry& operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
  std::size_t size() const { return size_; }

  // The next entry, or null at the cap; with a copy of `path` of its own,
  // or else pointing to it. From one thread at a time.
  Entry* add(const std::string& path, bool own = true) {
    if (size_ == kBlock * kMaxBlocks) return nullptr;
    std::unique_ptr<Entry[]>& block = blocks_[size_ / kBlock];
    if (!block) block.reset(new Entry[kBlock]);
    Entry& entry = block[size_ % kBlock];
    if (own) {
      entry.owned = std::make_unique<Owned>();
      entry.owned->path = path;
      entry.path = &entry.owned->path;
    } else {
      entry.path = &path;
    }
    ++size_;
    return &entry;
  }

 private:
  std::unique_ptr<std::unique_ptr<Entry[]>[]> blocks_;
  std::size_t size_ = 0;
};

}  // namespace

// The entries of the scan's list, each path once, which the next scan
// takes over and reads again in place.
struct ScanMemory::Files {
  Entries entries;
  std::unordered_map<std::string_view, Entry*> byPath;  // every entry
  std::vector<Entry*> order;                             // the scan's list
  std::int64_t started = 0;                              // nanoseconds since 1970
  Env env;
  std::optional<OSLists> lists;
  std::optional<std::unordered_set<std::string>> listed;
  Result result;  // as the list's files gave it

  // Whether the file of `entry`, now of status `now`, is the one read then:
  // a file changed within one tick of the file system's clock after it was
  // read keeps its times and maybe its size, so only a file whose times are
  // older than the scan's start is known to be the one read.
  bool unchanged(const Entry& entry, const FileStamp& now) const {
    const Owned& kept = *entry.owned;
    return kept.fromLast && kept.stamped && !entry.outcome().unread && kept.stamp == now && kept.stamp.modified < started &&
           kept.stamp.changed < started;
  }
};

ScanMemory::ScanMemory() = default;
ScanMemory::~ScanMemory() = default;
std::size_t ScanMemory::files() const { return files_ ? files_->byPath.size() : 0; }

namespace {

bool sameSystem(const Env& a, const Env& b) { return a.OS == b.OS && a.Home == b.Home && a.Vars == b.Vars; }

}  // namespace

struct Scanner::State {
  State(const std::optional<OSLists>& lists, const Env& env, const ScanOptions& options)
      : options(options), lists(lists), env(env), prepare(lists, env, this->options.read) {
    started = options.started ? *options.started : wallClockNanos() - kStampSlack;
    if (options.memory != nullptr && options.memory->files_) {
      std::unique_ptr<ScanMemory::Files>& files = options.memory->files_;
      if (sameSystem(files->env, env) && files->lists == lists) last = std::move(files);
    }
    // Each reader holds one descriptor while it reads; half of those still
    // free are left to the rest of the program (the server's sockets), so
    // that under a low limit (ulimit -n 16) the readers do not run out and
    // the result is the same as under any other.
    const std::size_t wanted = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    maxReaders = std::clamp<std::size_t>(freeDescriptors() / 2, 1, wanted);
    window = std::max<std::size_t>(256, maxReaders * 512);
    // The last scan's files are mostly this one's too: their entries are
    // taken over as they stand, and their status is looked at while the
    // list is still being made.
    if (last != nullptr) {
      entries = std::move(last->entries);
      byPath = std::move(last->byPath);
      for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& entry = entries[i];
        entry.state.store(Entry::kFree, std::memory_order_relaxed);
        entry.lastAt = Entry::kUnlisted;
        entry.owned->fromLast = true;
        entry.owned->same = false;
      }
      publish(/*close=*/false);
    }
  }

  ~State() { stop(); }

  // Reads one entry. With a memory, a file of the last scan that is as it
  // was keeps its outcome, and one read again that gives the same keeps it
  // too (its face records the very ones of the last result).
  void readEntry(Entry& entry) const noexcept {
    if (options.stop.stop_requested()) {
      entry.out.reset();
      if (entry.owned) entry.owned->stamped = entry.owned->same = false;
      return;
    }
    if (options.memory == nullptr) {
      entry.out = boxed(prepare(*entry.path));
      return;
    }
    // With a memory every entry has a path of its own.
    Owned& kept = *entry.owned;
    FileStamp now;
    const bool stamped = fileStamp(*entry.path, now);
    const int error = stamped ? 0 : errno;
    if (stamped && last != nullptr && last->unchanged(entry, now)) {
      kept.same = true;
      return;
    }
    // Nothing there (a file of the last scan deleted since): what reading it
    // would give, without trying.
    Prepared fresh = stamped || (error != ENOENT && error != ENOTDIR) ? prepare(*entry.path) : Prepared();
    kept.same = kept.fromLast && sameOutcome(entry.outcome(), fresh);
    if (!kept.same) entry.out = boxed(std::move(fresh));
    kept.stamp = now;
    kept.stamped = stamped;
  }

  // The reader tasks' loop. While the list comes in, readers read its
  // entries in the order they came, up to a window's worth (all of them
  // with a memory, which keeps every outcome anyway: the last scan's files
  // are looked at while the list is made); once it is whole, they read in
  // the final list's order, at most a window ahead of the taker, and drop
  // what the taker is done with (unless a memory keeps it), so that the
  // outcomes held at once stay few however long the list.
  void reader() {
    if (options.background) yieldToOthers();
    for (;;) {
      const std::uint64_t i = next.fetch_add(1);
      if (i >= window && options.memory == nullptr) break;
      std::uint64_t word;
      while (i >= ((word = published.load()) & kCount) && (word & kClosed) == 0) published.wait(word);
      if (i >= (word & kCount)) break;  // the list is whole
      if (finished.load()) return;
      readOnce(entries[i]);
    }
    std::uint64_t word;
    while (((word = published.load()) & kClosed) == 0) published.wait(word);
    for (;;) {
      const std::size_t at = nextAt.fetch_add(1);
      if (at >= order.size()) return;
      for (;;) {
        const std::uint32_t seen = wake.load();
        if (finished.load()) return;
        if (at < taken.load() + window) break;
        wake.wait(seen);
      }
      if (options.memory == nullptr && at >= window) {
        Entry& done = *order[at - window];
        if (done.lastAt == at - window) done.out.reset();  // its last place: taken for good
      }
      readOnce(*order[at]);
    }
  }

  void readOnce(Entry& entry) const {
    std::uint32_t free = Entry::kFree;
    if (entry.state.compare_exchange_strong(free, Entry::kClaimed)) {
      readEntry(entry);
      entry.state.store(Entry::kDone);
      entry.state.notify_all();
    }
  }

  void add(const std::string& path) {
    if (closed) return;
    // Without a memory the readers read no more than a window's worth of
    // what comes before the list is whole: more would only cost entries.
    if (options.memory == nullptr && entries.size() >= window) return;
    if (byPath.contains(path)) return;
    if (Entry* entry = entries.add(path)) byPath.emplace(*entry->path, entry);
  }

  // Makes the entries added so far visible to the readers, and starts
  // readers as the list grows: a thread costs about what reading a dozen
  // files does (its stack, its own allocator arena, and unmapping both again
  // on every core's page tables), so a short list gets fewer than there are
  // cores, and one of a file or two none.
  void publish(bool close) {
    constexpr std::size_t kFilesPerReader = 32;
    std::size_t readers = options.threads != 0 ? options.threads
                                               : std::max<std::size_t>(1, entries.size() / kFilesPerReader);
    readers = std::min({readers, maxReaders, entries.size()});
    if (readers > 1) {
      while (pool.size() < readers) {
        try {
          pool.emplace_back([this] { reader(); });
        } catch (const std::system_error&) {
          maxReaders = pool.size();  // out of threads: the ones started and the taker do the work
          break;
        }
      }
    }
    published.store(entries.size() | (close ? kClosed : 0));
    published.notify_all();
    if (close) closed = true;
  }

  // Lets the readers go once no entry is wanted any more, and waits for them.
  void stop() {
    finished.store(true);
    wake.fetch_add(1);
    wake.notify_all();
    published.store(published.load() | kClosed);
    published.notify_all();
    for (std::thread& thread : pool) thread.join();
    pool.clear();
  }

  Result finish(const std::string& how, const std::vector<std::string>& paths,
                const std::optional<std::unordered_set<std::string>>& listed) {
    order.reserve(paths.size());
    for (const std::string& path : paths) {
      // A path not read early gets an entry of its own at each place (a
      // path listed twice is read twice, as a plain loop would): no lookup
      // is needed for it later. The last scan's path at the same place is
      // mostly this one: its entry is the one the lookup would find.
      Entry* entry = nullptr;
      if (const std::size_t at = order.size(); last != nullptr && at < last->order.size() &&
                                               *last->order[at]->path == path) {
        entry = last->order[at];
      } else if (!byPath.empty()) {
        if (auto it = byPath.find(path); it != byPath.end()) entry = it->second;
      }
      if (entry == nullptr) {
        // A memory outlives the list: its entries keep their paths, and
        // each path has one.
        if ((entry = entries.add(path, options.memory != nullptr)) == nullptr) break;
        if (options.memory != nullptr) byPath.emplace(*entry->path, entry);
      }
      entry->lastAt = static_cast<std::uint32_t>(order.size());
      order.push_back(entry);
    }
    publish(/*close=*/true);

    Collector collector(how, paths.size(), env, listed);
    // While every place holds the last scan's entry with the last outcome,
    // the result is the last one: the outcomes are given to the collector
    // only from the first place that differs on, the ones before first.
    bool asLast = last != nullptr && last->order.size() == order.size() &&
                  last->result.Files == static_cast<std::int64_t>(paths.size()) && last->result.How == how &&
                  last->listed == listed;
    // The taker reads what no reader has claimed yet, unless the readers are
    // to give way to other threads and the taker is not one of them.
    const bool takerReads = !options.background || pool.empty();
    // Readers waiting for room are woken once per stretch of entries taken,
    // not once per entry.
    const std::size_t stretch = std::max<std::size_t>(1, window / 8);
    for (std::size_t at = 0; at < order.size(); ++at) {
      Entry* entry = order[at];
      std::uint32_t state = Entry::kFree;
      if (takerReads && entry->state.compare_exchange_strong(state, Entry::kClaimed)) {
        readEntry(*entry);
        entry->state.store(Entry::kDone);
      } else {
        while ((state = entry->state.load()) != Entry::kDone) entry->state.wait(state);
      }
      if (asLast && (!entry->owned->same || last->order[at] != entry)) {
        asLast = false;
        for (std::size_t before = 0; before < at; ++before) collector.take(*order[before]->path, order[before]->outcome());
      }
      if (!asLast) collector.take(*entry->path, entry->outcome());
      // With no readers, no one else drops what is taken.
      if (pool.empty() && options.memory == nullptr && entry->lastAt == at) entry->out.reset();
      taken.store(at + 1);
      if ((at + 1) % stretch == 0) {
        wake.fetch_add(1);
        wake.notify_all();
      }
    }
    stop();

    if (asLast) {
      Result result = last->result;
      if (options.memory != nullptr) remember(std::move(last->result), listed);
      return result;
    }
    Result result = std::move(collector).finish();
    if (options.memory != nullptr) remember(result, listed);
    return result;
  }

  // Leaves this scan's entries to the next one: those of the final list
  // alone, moved into entries of their own when any other is left.
  void remember(Result result, const std::optional<std::unordered_set<std::string>>& listed) {
    auto files = std::make_unique<ScanMemory::Files>();
    files->result = std::move(result);
    files->listed = listed;
    files->started = started;
    files->env = env;
    files->lists = lists;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) kept += entries[i].lastAt != Entry::kUnlisted ? 1 : 0;
    if (kept == entries.size()) {
      files->entries = std::move(entries);
      files->byPath = std::move(byPath);
      files->order = std::move(order);
    } else {
      std::unordered_map<const Entry*, Entry*> moved;
      moved.reserve(kept);
      files->byPath.reserve(kept);
      files->order.reserve(order.size());
      for (Entry* entry : order) {
        auto [it, first] = moved.emplace(entry, nullptr);
        if (first) {
          Entry* to = files->entries.add(*entry->path);
          to->owned->stamped = entry->owned->stamped;
          to->owned->stamp = entry->owned->stamp;
          to->out = std::move(entry->out);
          to->state.store(Entry::kDone, std::memory_order_relaxed);
          files->byPath.emplace(*to->path, to);
          it->second = to;
        }
        files->order.push_back(it->second);
      }
    }
    options.memory->files_ = std::move(files);
  }

  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kCount = kClosed - 1;

  const ScanOptions options;
  const std::optional<OSLists>& lists;
  const Env& env;
  Preparer prepare;
  std::int64_t started = 0;
  std::unique_ptr<ScanMemory::Files> last;  // the memory's, when it is this system's
  std::size_t maxReaders = 1;

  Entries entries;
  std::unordered_map<std::string_view, Entry*> byPath;  // from the entries' own paths
  bool closed = false;                                   // the list is whole: nothing more is added

  std::vector<Entry*> order;  // the final list's entries, once it is whole
  // Outcomes read ahead of the taker, at most: wide enough that one reader
  // held up (its thread preempted on a busy machine, a file slow to open)
  // does not soon stop the others. An outcome waiting to be taken is a few
  // hundred bytes a face.
  std::size_t window = 256;

  std::atomic<std::uint64_t> next{0};       // the next index a reader claims
  std::atomic<std::size_t> nextAt{0};       // the next place of the final list a reader claims
  std::atomic<std::size_t> taken{0};        // places of the final list taken
  std::atomic<std::uint32_t> wake{0};       // bumped to wake readers waiting for room
  std::atomic<std::uint64_t> published{0};  // entries readers may take, and kClosed
  std::atomic<bool> finished{false};        // no entry is wanted any more
  std::vector<std::thread> pool;
};

Scanner::Scanner(const std::optional<OSLists>& lists, const Env& env, const ScanOptions& options)
    : state_(std::make_unique<State>(lists, env, options)) {}

Scanner::~Scanner() = default;

void Scanner::read(std::span<const std::string> paths) {
  for (const std::string& path : paths) state_->add(path);
  state_->publish(/*close=*/false);
}

EarlyPaths Scanner::early() {
  return [this](std::span<const std::string> paths) { read(paths); };
}

Result Scanner::finish(const std::string& how, const std::vector<std::string>& paths,
                       const std::optional<std::unordered_set<std::string>>& listed) {
  return state_->finish(how, paths, listed);
}

Result Scanner::finish(const InstalledList& installed) {
  Result result = finish(installed.how, installed.paths, installed.listed);
  result.Unread += installed.unread;
  return result;
}

Result Scan(const std::string& how, const std::vector<std::string>& paths,
            const std::optional<std::unordered_set<std::string>>& listed, const std::optional<OSLists>& lists,
            const Env& env) {
  return Scan(how, paths, listed, lists, env, ScanOptions{});
}

Result Scan(const std::string& how, const std::vector<std::string>& paths,
            const std::optional<std::unordered_set<std::string>>& listed, const std::optional<OSLists>& lists,
            const Env& env, const ScanOptions& options) {
  return Scanner(lists, env, options).finish(how, paths, listed);
}

Result Scan(const InstalledList& installed, const std::optional<OSLists>& lists, const Env& env,
            const ScanOptions& options) {
  return Scanner(lists, env, options).finish(installed);
}

}  // namespace quillery::fonts
