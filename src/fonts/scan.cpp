// One scan of the installed list. Files are read, and their faces given
// sources and keys, by a pool of tasks; the outcomes are taken strictly in
// path order by the calling thread, so the result is the one a plain loop
// over the paths would give.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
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
// the file alone, worked out by the task that read it.
struct Prepared {
  bool unread = false;  // not opened for want of descriptors or memory
  bool recognised = false;
  std::string reason;  // recognised but skipped
  struct Shown {
    std::string key;  // FamilyKey of the display name
    FaceRef face;     // Origin and Source set
  };
  struct Hid {
    std::string key;
    std::string name;
  };
  std::vector<Shown> shown;  // in the file's face order
  std::vector<Hid> hidden;
  // Faces the result does not keep (repeats of kept ones), left here by the
  // taker so that whoever drops this outcome frees them.
  std::vector<FaceRef> dropped;
};

class Preparer {
 public:
  Preparer(const std::optional<std::unordered_set<std::string>>& listed, const std::optional<OSLists>& lists,
           const Env& env, const std::function<FontRead(const std::string&)>& read)
      : listed_(listed), lists_(lists), env_(env), read_(read) {}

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
    for (Face& face : read.faces) {
      const std::string& name = !face.Family.empty() ? face.Family : face.FullName;
      auto [origin, source] = SourceOf(path, env_, name, lists_);
      std::string key = FamilyKey(displayName(face));
      if (IsHidden(displayName(face)) || unlisted(face, origin)) {
        out.hidden.push_back({std::move(key), hiddenName(face, path)});
        continue;
      }
      face.Origin = std::move(origin);
      face.Source = std::move(source);
      out.shown.push_back({std::move(key), std::make_shared<const Face>(std::move(face))});
    }
    return out;
  }

  // A system face that the font manager does not offer to applications
  // (fonts kept for the system's own use) is not offered to pages either.
  bool unlisted(const Face& face, const std::string& origin) const {
    return listed_ && !listed_->empty() && (origin == "system" || origin == "optional") &&
           !face.PostscriptName.empty() && !listed_->contains(face.PostscriptName);
  }

  static std::string hiddenName(const Face& face, const std::string& path) {
    if (!face.PostscriptName.empty()) return face.PostscriptName;
    if (!face.FullName.empty()) return face.FullName;
    return path + "#" + std::to_string(std::max<std::int64_t>(face.Index, 0));
  }

  const std::optional<std::unordered_set<std::string>>& listed_;
  const std::optional<OSLists>& lists_;
  const Env& env_;
  const std::function<FontRead(const std::string&)>& read_;
};

// Builds the result from the files' outcomes, taken in path order.
class Collector {
 public:
  Collector(const std::string& how, std::size_t files, const Env& env) {
    result_.OS = env.OS;
    result_.How = how;
    result_.Files = static_cast<std::int64_t>(files);
  }

  // Takes what the result keeps out of `file`; the rest stays in it.
  void take(const std::string& path, Prepared& file) {
    if (file.unread) ++result_.Unread;
    if (!file.recognised) return;
    if (!file.reason.empty()) {
      result_.Skipped.push_back(Skipped{path, std::move(file.reason)});
      return;
    }
    for (Prepared::Hid& h : file.hidden) hidden_[std::move(h.key)].insert(std::move(h.name));
    for (Prepared::Shown& s : file.shown) {
      if (FaceRef dropped = families_.add(std::move(s.face), std::move(s.key))) {
        file.dropped.push_back(std::move(dropped));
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
  Result result_;
  FamilyGrouper families_;
  std::unordered_map<std::string, std::unordered_set<std::string>> hidden_;  // family key to face names
};

// Reads and prepares the paths with `threads` tasks and hands every outcome
// to `take` in path order. A reader claims the next path and fills the slot
// of its place in the window; the taker empties the slots one after another.
// Readers run at most one window ahead of the taker, so the outcomes waiting
// to be taken stay few however long the list is.
//
// The taker is the narrow part, so it must not pay for the readers: it never
// frees what they allocated (the reader that next fills a slot drops the old
// outcome, and with it the faces the taker refused), and it wakes waiting
// readers once per stretch of slots rather than once per slot. A task that
// need not wait makes no system call.
//
// False, with nothing taken, when not one task could be started.
template <class Take>
bool readInOrder(const std::vector<std::string>& paths, unsigned threads, bool background, const Preparer& prepare,
                 Take take) {
  struct Slot {
    std::atomic<std::uint32_t> full{0};
    Prepared read;
  };
  const std::size_t count = paths.size();
  // Wide enough that one reader held up (its thread preempted on a busy
  // machine, a file slow to open) does not soon stop the others: with 64
  // slots a reader, they reached the window's end within a scheduler tick of
  // one falling behind and waited, and a scan of 50,000 paths took about 1.5
  // times as long. An outcome waiting to be taken is a few hundred bytes a
  // face.
  const std::size_t window = std::min(count, std::max<std::size_t>(256, std::size_t{threads} * 512));
  const std::size_t stretch = std::max<std::size_t>(1, window / 8);
  std::unique_ptr<Slot[]> slots(new Slot[window]);
  std::atomic<std::size_t> next{0};       // the next path to claim
  std::atomic<std::size_t> taken{0};      // outcomes taken so far
  std::atomic<std::uint32_t> stretches{0};  // bumped to wake readers waiting for room
  std::atomic<bool> stop{false};          // the taker has left

  auto reader = [&] {
    if (background) yieldToOthers();
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      // Slot i % window is free once the outcome a window before it is taken.
      for (;;) {
        std::uint32_t seen = stretches.load();
        if (stop.load()) return;
        if (i < taken.load() + window) break;
        stretches.wait(seen);
      }
      Slot& slot = slots[i % window];
      slot.read = prepare(paths[i]);
      slot.full.store(1);
      slot.full.notify_one();
    }
  };

  // Declared after the pool, so it runs first on every way out: the readers
  // are released before the pool's destructor waits for them.
  struct Stopper {
    std::atomic<bool>& stop;
    std::atomic<std::uint32_t>& stretches;
    ~Stopper() {
      stop.store(true);
      stretches.fetch_add(1);
      stretches.notify_all();
    }
  };
  // Joined on every way out (std::jthread would do it, but Apple's C++
  // library has it only as an experimental feature).
  struct Pool : std::vector<std::thread> {
    ~Pool() {
      for (std::thread& thread : *this) thread.join();
    }
  };
  Pool pool;
  Stopper stopper{stop, stretches};
  pool.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) {
    try {
      pool.emplace_back(reader);
    } catch (const std::system_error&) {
      break;  // out of threads: the ones started do the work
    }
  }
  if (pool.empty()) return false;

  for (std::size_t i = 0; i < count; ++i) {
    Slot& slot = slots[i % window];
    slot.full.wait(0);
    take(paths[i], slot.read);
    slot.full.store(0);
    taken.store(i + 1);
    if ((i + 1) % stretch == 0) {
      stretches.fetch_add(1);
      stretches.notify_all();
    }
  }
  return true;
}

}  // namespace

Result Scan(const std::string& how, const std::vector<std::string>& paths,
            const std::optional<std::unordered_set<std::string>>& listed, const std::optional<OSLists>& lists,
            const Env& env) {
  return Scan(how, paths, listed, lists, env, ScanOptions{});
}

Result Scan(const std::string& how, const std::vector<std::string>& paths,
            const std::optional<std::unordered_set<std::string>>& listed, const std::optional<OSLists>& lists,
            const Env& env, const ScanOptions& options) {
  Preparer prepare(listed, lists, env, options.read);
  Collector collector(how, paths.size(), env);
  // A thread costs about what reading a dozen files does (its stack, its
  // own allocator arena, and unmapping both again on every core's page
  // tables), so a short list gets fewer readers than there are cores.
  constexpr std::size_t kFilesPerReader = 32;
  unsigned threads = options.threads;
  if (threads == 0) {
    threads = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()),
                                                          std::max<std::size_t>(1, paths.size() / kFilesPerReader)));
  }
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, paths.size()));
  // Each reader holds one descriptor while it reads; half of those still
  // free are left to the rest of the program (the server's sockets), so that
  // under a low limit (ulimit -n 16) the readers do not run out and the
  // result is the same as under any other.
  threads = static_cast<unsigned>(std::clamp<std::size_t>(freeDescriptors() / 2, 1, std::max(threads, 1u)));
  auto take = [&](const std::string& path, Prepared& file) { collector.take(path, file); };
  if (threads <= 1 || !readInOrder(paths, threads, options.background, prepare, take)) {
    for (const std::string& path : paths) {
      Prepared file = prepare(path);
      take(path, file);
    }
  }
  return std::move(collector).finish();
}

Result Scan(const InstalledList& installed, const std::optional<OSLists>& lists, const Env& env,
            const ScanOptions& options) {
  Result result = Scan(installed.how, installed.paths, installed.listed, lists, env, options);
  result.Unread += installed.unread;
  return result;
}

}  // namespace quillery::fonts
