#include "app/signal_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "base/fd.h"

namespace quillery::app {

namespace {

// The pipe lives as long as the process: a handler may still be running on
// some thread when a watch ends, and must never write into a closed (or
// reused) descriptor.
struct Dispatcher {
  int readEnd = -1;
  int writeEnd = -1;
  std::mutex mutex;  // guards callbacks; held while one runs
  std::map<int, std::function<void()>> callbacks;

  Dispatcher() {
    int ends[2];
    if (!makePipe(ends)) return;
    readEnd = ends[0];
    writeEnd = ends[1];
    // A full pipe drops a delivery rather than blocking inside a handler;
    // the watches only need to know that a signal came, not how often.
    ::fcntl(writeEnd, F_SETFL, O_NONBLOCK);
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    for (;;) {
      unsigned char number = 0;
      const ssize_t n = ::read(readEnd, &number, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mutex);
      if (auto found = callbacks.find(number); found != callbacks.end()) found->second();
    }
  }
};

Dispatcher& dispatcher() {
  static Dispatcher* const instance = new Dispatcher;  // never destroyed: its thread runs to the end
  return *instance;
}

void onSignal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  [[maybe_unused]] const ssize_t ignored = ::write(dispatcher().writeEnd, &byte, 1);
  errno = saved;
}

}  // namespace

SignalWatch::SignalWatch(int signal, std::function<void()> callback) : signal_(signal) {
  Dispatcher& d = dispatcher();
  {
    std::lock_guard lock(d.mutex);
    d.callbacks[signal] = std::move(callback);
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

SignalWatch::~SignalWatch() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_, &action, nullptr);
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  d.callbacks.erase(signal_);
}

}  // namespace quillery::app
