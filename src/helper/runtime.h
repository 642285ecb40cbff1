// The server's I/O runtime: the I/O contexts and their threads, the pool of
// threads for blocking work (scans, file reads), the open connections
// against their cap, the bytes their read buffers hold, and the busy
// connections that a stop lets finish within its grace period. The Helper
// owns one; the accept loops and sessions (accept_loop.cpp, connection.cpp)
// and the routes use it through this interface alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quillery::helper {

struct Conn;

class Runtime {
 public:
  using IoExecutor = boost::asio::io_context::executor_type;
  using BlockingExecutor = boost::asio::thread_pool::executor_type;
  using Clock = std::chrono::steady_clock;

  // A connection that has sent nothing since its connect for this long is
  // taken for one that holds its place and will not speak: a client sends
  // its request as soon as it has connected, far within this on loopback,
  // and one closed before it did would lose that request (no client tries a
  // request again on a connection it never used).
  static constexpr std::chrono::milliseconds kSilentGrace{250};

  // `ioThreads` 0: one per hardware thread, at least 2, as the free
  // descriptors allow. `connectionCap` 0: what the descriptor limit leaves
  // once a reserve for the scans and the file reads and the `reserve`
  // places are kept. Throws when not one I/O context can open its
  // descriptors.
  Runtime(unsigned ioThreads, std::size_t connectionCap, std::size_t reserve);
  // Waits for busy connections until the grace end a stop set (if any), then
  // drops every handler and joins every thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The next I/O context in turn; a connection stays on the one it got, so
  // its steps never overlap, as on a strand.
  IoExecutor nextContext();
  BlockingExecutor blocking() { return blocking_.get_executor(); }

  // Descriptors the connections of all listeners hold (a socket each, and
  // the font file an answer sends) and the font files waiting for a place,
  // against the cap; at the cap new connections come in through the reserve
  // places alone, and at the bound (the cap and those places) not at all.
  bool full() const { return held() >= connectionCap_; }
  bool atBound() const { return held() >= connectionCap_ + reserve_; }
  void opened() { connections_.fetch_add(1); }
  void closed() { connections_.fetch_sub(1); }
  // A place for a font file's descriptor, taken when the bound leaves one;
  // fileClosed gives it back.
  bool takeFilePlace();
  void fileClosed() { files_.fetch_sub(1); }
  // A font file's answer waits for a place, or no longer: the accept loops
  // leave the places that come to it.
  void fileWaiting(bool on) {
    if (on) {
      filesWaiting_.fetch_add(1);
    } else {
      filesWaiting_.fetch_sub(1);
    }
  }
  std::size_t filesWaiting() const { return filesWaiting_.load(); }
  std::size_t connections() const { return connections_.load(); }
  // The open connections of every listener, oldest first; how many of them
  // were asked to make room and are not gone yet, and how many came in
  // through the reserve and have not sent their head yet.
  struct Open {
    std::mutex mu;
    std::list<std::shared_ptr<Conn>> conns;
    std::size_t evictions = 0;
    std::size_t reserved = 0;
  };
  Open& open() { return open_; }
  // Under open().mu: asks one connection that waits for a request to close,
  // the oldest of those silent since before `silentSince`, else, with
  // `idleToo`, the oldest of those between requests or mid-head; false when
  // there is none. Never a silent one in the reserve, which its grace
  // closes, nor one whose request has come unread.
  bool evictOne(std::chrono::steady_clock::time_point silentSince, bool idleToo);
  // Under open().mu: whether a connection in the reserve has sent nothing
  // yet (it will speak, and make room, or go within its grace).
  bool silentReserved() const;
  // Under open().mu: whether the connections not asked to close, less those
  // in the reserve, hold more places than the cap.
  bool overCap() const;
  // On the connection's thread: closes it unless it became busy or a
  // request came since it was asked to (then the mark is taken back).
  void evict(const std::shared_ptr<Conn>& conn);
  // What the read buffers of all connections hold now (see HeadCharge).
  std::size_t headBytes() const { return headBytes_.load(); }

  // A connection between a request's head and the end of its answer, or
  // back from it.
  void busy(bool on);
  std::size_t busy() const;
  // A stop: busy connections may finish until `end`.
  void drainUntil(Clock::time_point end);

 private:
  friend class HeadCharge;

  std::size_t held() const { return connections_.load() + files_.load() + filesWaiting_.load(); }

  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> files_{0};  // held by answers under way
  std::atomic<std::size_t> filesWaiting_{0};
  std::atomic<std::size_t> headBytes_{0};
  std::size_t connectionCap_ = 0;
  std::size_t reserve_ = 0;
  Open open_;

  mutable std::mutex drainMu_;
  std::condition_variable drained_;
  std::size_t busy_ = 0;
  std::optional<Clock::time_point> graceEnd_;

  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  // Last, so that they go first: the connections they still hold are dropped
  // while everything those point at stands. One context per I/O thread: a
  // context shared by all threads spends more on its lock than on requests.
  struct Context : boost::asio::io_context {
    Context() : io_context(1) {}
    using io_context::shutdown;  // drops every handler, the contexts' services still standing
  };
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<boost::asio::executor_work_guard<IoExecutor>> work_;
};

// What one connection's read buffer holds of the total all connections may
// hold; given back when the connection ends. A buffer of up to kSmallHead
// bytes (a page's ordinary request and its first reads) may fill the whole
// total; a larger one only the total less a share of 1/kSmallHeadsShare, so
// that heads that never end, however many, leave room for small ones. Each
// connection decides alone, on its own growth: no other's read is cut.
class HeadCharge {
 public:
  static constexpr std::size_t kSmallHead = 64 * 1024;
  static constexpr std::size_t kSmallHeadsShare = 8;

  HeadCharge(Runtime& runtime, std::size_t limit) : total_(runtime.headBytes_), limit_(limit) {}
  ~HeadCharge() { total_.fetch_sub(held_); }
  HeadCharge(const HeadCharge&) = delete;
  HeadCharge& operator=(const HeadCharge&) = delete;

  // Holds `bytes` from now on; false, holding what it held, when that would
  // take the total past the limit.
  bool hold(std::size_t bytes);

 private:
  std::atomic<std::size_t>& total_;
  std::size_t limit_;
  std::size_t held_ = 0;
};

}  // namespace quillery::helper
