#include "helper/runtime.h"

#include <algorithm>

#include "helper/connection.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "base/fd.h"
#include "fonts/descriptors.h"
#include "helper/socket_io.h"

namespace quillery::helper {

namespace asio = boost::asio;

namespace {

// Scans read files in parallel on their own threads; these threads run the
// scan's caller and the per-face reads, which each block on one file.
constexpr unsigned kBlockingThreads = 4;

// Descriptors a context's reactor holds at most (epoll, eventfd, timerfd).
constexpr std::size_t kReactorDescriptors = 3;

// Descriptors kept free for the scans (a reader per thread and the folder
// walk), the per-face reads, the log, the pid file and the certificate,
// however many clients connect; half of what is free under a low limit.
constexpr std::size_t kDescriptorReserve = 64;

// The descriptors connections may hold at once short of the reserve places
// at the cap: what is free now, less the descriptors kept for the scans and
// the file reads, less those places.
std::size_t connectionCapNow(std::size_t reserve) {
  const std::size_t free = fonts::freeDescriptors();
  const std::size_t left = free - std::min(kDescriptorReserve, free / 2);
  return std::max<std::size_t>(1, left - std::min(reserve, left / 2));
}

unsigned ioThreadsFor(unsigned asked, std::size_t freeDescriptors) {
  if (asked != 0) return asked;
  const auto fit = static_cast<unsigned>(std::min<std::size_t>(freeDescriptors / 4 / kReactorDescriptors, 1024));
  return std::clamp(fit, 1u, std::max(2u, std::thread::hardware_concurrency()));
}

}  // namespace

Runtime::Runtime(unsigned ioThreads, std::size_t connectionCap, std::size_t reserve)
    : reserve_(reserve), blocking_(kBlockingThreads) {
  // A client that hangs up mid-answer makes the next write fail, not end
  // the program.
  ignoreBrokenPipes();
  // A context opens its reactor's descriptors (epoll, eventfd, timerfd)
  // with its first socket. They are opened here, so that a connection
  // accepted when none are left never finds its context unable to start (it
  // would throw and end the accept loop for good); the contexts take at most
  // a quarter of the descriptors free now, and as many as could open theirs.
  const unsigned count = ioThreadsFor(ioThreads, fonts::freeDescriptors());
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    auto context = std::make_unique<Context>();
    try {
      const asio::ip::tcp::socket opensTheReactor(*context);
    } catch (const boost::system::system_error&) {
      if (contexts_.empty()) throw;  // not one: nothing could be served
      break;
    }
    contexts_.push_back(std::move(context));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  // Counted once the I/O contexts hold their own descriptors.
  connectionCap_ = connectionCap != 0 ? connectionCap : connectionCapNow(reserve);
  for (const auto& context : contexts_) {
    threads_.emplace_back([&context = *context] { context.run(); });
  }
}

Runtime::~Runtime() {
  {
    std::unique_lock lock(drainMu_);
    if (graceEnd_) drained_.wait_until(lock, *graceEnd_, [&] { return busy_ == 0; });
  }
  work_.clear();
  for (const auto& context : contexts_) context->stop();
  for (std::thread& thread : threads_) thread.join();
  blocking_.join();
  // A connection dropped with one context may hold objects of another (the
  // accept loop's listener): all handlers go before any context does.
  for (const auto& context : contexts_) context->shutdown();
  open_.conns.clear();  // their timers go while their contexts stand
}

Runtime::IoExecutor Runtime::nextContext() { return contexts_[next_++ % contexts_.size()]->get_executor(); }

bool Runtime::takeFilePlace() {
  std::lock_guard lock(open_.mu);
  if (connections_.load() + files_.load() >= connectionCap_ + reserve_) return false;
  files_.fetch_add(1);
  return true;
}

bool Runtime::silentReserved() const {
  return std::any_of(open_.conns.begin(), open_.conns.end(),
                     [](const std::shared_ptr<Conn>& conn) { return conn->reserved && !conn->heard.load(); });
}

bool Runtime::overCap() const {
  return connections_.load() + files_.load() > connectionCap_ + open_.reserved + open_.evictions;
}

bool Runtime::evictOne(Clock::time_point silentSince, bool idleToo) {
  for (const bool heard : {false, true}) {
    if (heard && !idleToo) break;
    for (const std::shared_ptr<Conn>& conn : open_.conns) {
      if (conn->busy.load() || conn->evicted.load() || conn->heard.load() != heard) continue;
      if (!heard && conn->reserved) continue;  // goes at the end of its grace by itself
      if (!heard && conn->accepted > silentSince) continue;
      // One whose request has come but is not read yet is not idle. (The
      // descriptor may have closed meanwhile: the answer is then wrong only
      // for one that is going anyway.)
      if (io::bytesWaiting(conn->fd)) continue;
      conn->evicted = true;
      ++open_.evictions;
      asio::post(conn->executor, [this, conn] { evict(conn); });
      return true;
    }
  }
  return false;
}

void Runtime::evict(const std::shared_ptr<Conn>& conn) {
  if (conn->socket == nullptr) return;  // ended: its end takes the mark back
  if (!conn->busy.load() && !conn->requestWaits()) {
    boost::system::error_code ignored;
    conn->socket->close(ignored);
    return;
  }
  // A request came between the look and this one: closing now would lose
  // it. The connection stays, and the next look finds another.
  std::lock_guard lock(open_.mu);
  if (conn->evicted.exchange(false)) --open_.evictions;
}

void Runtime::busy(bool on) {
  std::lock_guard lock(drainMu_);
  if (on) {
    ++busy_;
  } else {
    --busy_;
  }
  if (busy_ == 0) drained_.notify_all();
}

std::size_t Runtime::busy() const {
  std::lock_guard lock(drainMu_);
  return busy_;
}

void Runtime::drainUntil(Clock::time_point end) {
  std::lock_guard lock(drainMu_);
  graceEnd_ = end;
}

bool HeadCharge::hold(std::size_t bytes) {
  if (bytes <= held_) {
    total_.fetch_sub(held_ - bytes);
    held_ = bytes;
    return true;
  }
  const std::size_t more = bytes - held_;
  // Large heads may take the bound only up to the share kept for small ones.
  const std::size_t limit = bytes <= kSmallHead ? limit_ : limit_ - limit_ / kSmallHeadsShare;
  std::size_t now = total_.load();
  do {
    if (now > limit || more > limit - now) return false;
  } while (!total_.compare_exchange_weak(now, now + more));
  held_ = bytes;
  return true;
}

}  // namespace quillery::helper
