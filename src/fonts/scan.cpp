// One scan of the installed list. Files are read, and their faces given
// sources and keys, by a pool of tasks; the outcomes are taken strictly in
// path order by the calling thread, so the result is the one a plain loop
// over the paths would give.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "fonts/face.h"
#include "fonts/scan.h"

namespace quillery::fonts {

namespace {

// One file's outcome made ready for the result: everything that depends on
// the file alone, worked out by the task that read it.
struct Prepared {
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
};

class Preparer {
 public:
  Preparer(const std::optional<std::unordered_set<std::string>>& listed, const std::optional<OSLists>& lists,
           const Env& env)
      : listed_(listed), lists_(lists), env_(env) {}

  // Only reads its inputs, so any number of tasks may call it at once.
  Prepared operator()(const std::string& path, FontRead read) const {
    Prepared out;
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

 private:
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
};

// Builds the result from the files' outcomes, taken in path order.
class Collector {
 public:
  Collector(const std::string& how, std::size_t files, const Env& env) {
    result_.OS = env.OS;
    result_.How = how;
    result_.Files = static_cast<std::int64_t>(files);
  }

  void take(const std::string& path, Prepared file) {
    if (!file.recognised) return;
    if (!file.reason.empty()) {
      result_.Skipped.push_back(Skipped{path, std::move(file.reason)});
      return;
    }
    for (Prepared::Hid& h : file.hidden) hidden_[std::move(h.key)].insert(std::move(h.name));
    for (Prepared::Shown& s : file.shown) families_.add(std::move(s.face), std::move(s.key));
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
// to `take` in path order. Readers run at most `window` files ahead of the
// taker, so the outcomes waiting to be taken stay few however long the list
// is. False, with nothing taken, when not one task could be started.
template <class Take>
bool readInOrder(const std::vector<std::string>& paths, unsigned threads, const Preparer& prepare, Take take) {
  struct Slot {
    std::optional<Prepared> read;
    std::exception_ptr error;  // what ReadFont threw, thrown again by the taker
  };
  const std::size_t window = std::max<std::size_t>(64, std::size_t{threads} * 16);
  std::vector<Slot> slots(std::min(window, paths.size()));
  std::mutex lock;
  std::condition_variable ready;  // a slot was filled
  std::condition_variable room;   // a slot was emptied, or the scan stops
  std::size_t claimed = 0;        // paths handed to readers
  std::size_t taken = 0;          // outcomes handed to `take`
  bool stop = false;

  auto reader = [&] {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock guard(lock);
        room.wait(guard, [&] { return stop || claimed >= paths.size() || claimed < taken + slots.size(); });
        if (stop || claimed >= paths.size()) return;
        i = claimed++;
      }
      Slot slot;
      try {
        slot.read = prepare(paths[i], ReadFont(paths[i]));
      } catch (...) {
        slot.error = std::current_exception();
      }
      {
        std::lock_guard guard(lock);
        slots[i % slots.size()] = std::move(slot);
      }
      ready.notify_one();
    }
  };

  // The stopper is declared after the pool, so it runs first on every way
  // out: the readers are told to stop before the pool's destructor waits for
  // them.
  struct Stopper {
    std::mutex& lock;
    std::condition_variable& room;
    bool& stop;
    ~Stopper() {
      {
        std::lock_guard guard(lock);
        stop = true;
      }
      room.notify_all();
    }
  };
  std::vector<std::jthread> pool;
  Stopper stopper{lock, room, stop};
  pool.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) {
    try {
      pool.emplace_back(reader);
    } catch (const std::system_error&) {
      break;  // out of threads: the ones started do the work
    }
  }
  if (pool.empty()) return false;

  for (std::size_t i = 0; i < paths.size(); ++i) {
    Slot slot;
    {
      std::unique_lock guard(lock);
      Slot& waiting = slots[i % slots.size()];
      ready.wait(guard, [&] { return waiting.read.has_value() || waiting.error; });
      slot = std::move(waiting);
      waiting = Slot{};
      taken = i + 1;
    }
    room.notify_one();
    if (slot.error) std::rethrow_exception(slot.error);
    take(paths[i], std::move(*slot.read));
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
  Preparer prepare(listed, lists, env);
  Collector collector(how, paths.size(), env);
  unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, paths.size()));
  auto take = [&](const std::string& path, Prepared file) { collector.take(path, std::move(file)); };
  if (threads <= 1 || !readInOrder(paths, threads, prepare, take)) {
    for (const std::string& path : paths) take(path, prepare(path, ReadFont(path)));
  }
  return std::move(collector).finish();
}

}  // namespace quillery::fonts
