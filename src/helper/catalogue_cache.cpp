// The Helper's cached scan: one scan at a time, its waiters woken once, the
// lock never held while scanning, converting or encoding.
#include "helper/helper.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/constants.h"
#include "base/json.h"
#include "base/system.h"
#include "fonts/reads.h"
#include "helper/runtime.h"
#include "helper/socket_io.h"

namespace quillery::helper {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kDefaultMaxAge{15};

// The whole /v1/fonts answer: the program's name and version, then the body.
std::string fontsAnswer(const Body& body, std::string_view version) {
  JsonWriter out;
  out.beginObject();
  out.key("app");
  out.string("quillery-helper");
  out.key("version");
  out.string(version);
  writeBodyMembers(out, body);
  out.endObject();
  return out.take();
}

}  // namespace

// One scan in progress. Its waiters are woken once, after the new state
// (if any) has been stored.
struct Helper::Pending {
  bool finished = false;
  std::size_t waiters = 0;
  std::condition_variable done;                // read() waiters, with mu_
  std::vector<std::function<void()>> wakers;   // ServeHTTP waiters
};

Helper::Helper(Options options) : opts_(std::move(options)) {
  if (opts_.Origins) {
    origins_ = *opts_.Origins;
  } else {
    origins_.assign(kBuiltInOrigins.begin(), kBuiltInOrigins.end());
  }
  opts_.Origins = origins_;
  if (!opts_.Log) opts_.Log = [](std::string_view, const LogValue&) {};
  if (opts_.MaxAge.count() == 0) opts_.MaxAge = kDefaultMaxAge;
  if (!opts_.now) opts_.now = [] { return SteadyClock::now(); };
  if (!opts_.reads.features) opts_.reads.features = &fonts::FeaturesOf;
  if (!opts_.reads.record) opts_.reads.record = &fonts::RecordOf;
  if (!opts_.reads.file) opts_.reads.file = &fonts::FileOf;
  if (!opts_.accept) opts_.accept = &io::acceptConnection;
  runtime_ = std::make_unique<Runtime>(opts_.ioThreads, opts_.limits.connections, opts_.limits.reserve);
}

Helper::~Helper() = default;

std::unique_ptr<Helper> New(Options options) { return std::make_unique<Helper>(std::move(options)); }

SteadyClock::time_point Helper::now() const { return opts_.now(); }

bool Helper::allowed(std::string_view origin) const {
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

std::size_t Helper::busy() const { return runtime_->busy(); }
std::size_t Helper::connections() const { return runtime_->connections(); }
std::size_t Helper::headBytes() const { return runtime_->headBytes(); }
std::size_t Helper::filesWaiting() const { return runtime_->filesWaiting(); }

StatePtr Helper::last() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::size_t Helper::waiting() const {
  std::lock_guard lock(mu_);
  return reading_ ? reading_->waiters : 0;
}

StatePtr Helper::read(bool fresh) {
  std::unique_lock lock(mu_);
  if (state_ && !fresh && now() - state_->at < opts_.MaxAge) return state_;
  if (reading_) {
    const std::shared_ptr<Pending> pending = reading_;
    ++pending->waiters;
    pending->done.wait(lock, [&] { return pending->finished; });
    return state_;
  }
  auto pending = std::make_shared<Pending>();
  reading_ = pending;
  lock.unlock();
  return scan(pending);
}

asio::awaitable<StatePtr> Helper::readAsync(bool fresh) {
  std::shared_ptr<Pending> pending;
  StatePtr cached;
  bool mine = false;
  // Woken by the scan's end; only this request's own thread touches it. Made
  // only when the request waits for a scan, not for every cached answer.
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<asio::steady_timer> wake;
  {
    std::lock_guard lock(mu_);
    if (state_ && !fresh && now() - state_->at < opts_.MaxAge) {
      cached = state_;
    } else if (reading_) {
      pending = reading_;
      ++pending->waiters;
      wake = std::make_shared<asio::steady_timer>(executor, SteadyClock::time_point::max());
      pending->wakers.push_back([wake] { asio::post(wake->get_executor(), [wake] { wake->cancel(); }); });
    } else {
      pending = std::make_shared<Pending>();
      reading_ = pending;
      mine = true;
    }
  }
  if (cached) co_return cached;
  if (mine) {
    // Named, not a temporary of the co_await (see faceRoute).
    auto work = [this, pending]() -> asio::awaitable<StatePtr> { co_return scan(pending); };
    co_return co_await asio::co_spawn(runtime_->blocking(), std::move(work), asio::use_awaitable);
  }
  co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return last();
}

StatePtr Helper::scan(const std::shared_ptr<Pending>& pending) {
  std::shared_ptr<State> state;
  // Kept to the end when the last one's answer serves again: taken apart
  // once the waiters are woken.
  std::shared_ptr<const fonts::Result> result;
  try {
    result = std::make_shared<const fonts::Result>(opts_.Scan());
    if (result->Unread > 0) {
      // Folders or files it could not open (out of descriptors, out of
      // memory) may hold any number of fonts: the last whole scan stays, and
      // before there is one the readers get none. Its age is kept, so the
      // next read after MaxAge tries again.
      finish(pending, nullptr);
      return last();
    }
    const StatePtr previous = last();
    state = std::make_shared<State>();
    if (previous && previous->result && sameListing(*previous->result, *result)) {
      // A rescan that took every face from the last one (nothing changed
      // since) lists what it listed: its answer and map serve again.
      state->os = previous->os;
      state->families = previous->families;
      state->faces = previous->faces;
      state->readFrom = previous->readFrom;
      state->fontsAnswer = previous->fontsAnswer;
      state->byID = previous->byID;
      state->result = previous->result;
    } else {
      Listing listing = ListOf(*result);
      state->os = listing.body.OS;
      state->families = static_cast<std::int64_t>(listing.body.Families.size());
      for (const familyJSON& family : listing.body.Families) {
        state->faces += static_cast<std::int64_t>(family.Faces.size());
      }
      state->readFrom = listing.body.ReadFrom;
      std::string bytes = fontsAnswer(listing.body, opts_.Version);
      // An unchanged catalogue keeps the bytes already out, so that readers
      // of successive scans share one copy (only a scan replaces the last
      // one).
      if (previous && previous->fontsAnswer->view() == bytes) {
        state->fontsAnswer = previous->fontsAnswer;
      } else {
        state->fontsAnswer = SealedBytes::of(std::move(bytes));
      }
      state->byID = std::make_shared<const FaceMap>(std::move(listing.faces));
      state->result = result;
    }
    state->at = now();
  } catch (...) {
    // The waiters get the previous state and the next read scans again.
    finish(pending, nullptr);
    throw;
  }
  finish(pending, state);
  result.reset();
  return state;
}

void Helper::finish(const std::shared_ptr<Pending>& pending, StatePtr state) {
  std::vector<std::function<void()>> wakers;
  // Taken apart after the unlock: a large catalogue takes milliseconds to
  // free, and every request takes the lock.
  StatePtr replaced;
  {
    std::lock_guard lock(mu_);
    if (state) replaced = std::exchange(state_, std::move(state));
    reading_.reset();
    pending->finished = true;
    wakers.swap(pending->wakers);
  }
  pending->done.notify_all();
  for (const auto& wake : wakers) wake();
  // What the scan built and dropped (its result, the body, the text of the
  // answer) and the replaced scan, unless a request still holds it.
  replaced.reset();
  returnFreedMemory();
}

}  // namespace quillery::helper
