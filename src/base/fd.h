// File descriptors: one owned by a scope, pipes that children never inherit,
// whole writes, and writes to a reader that has gone.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace quillery {

// A descriptor owned by one scope: closed by the destructor on every way
// out, or earlier by close() where the caller wants to see the close fail.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }

  // Gives the descriptor up to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes now, ignoring the result.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Closes now, so that a failing close (a full disk on some file systems)
  // is seen; gives the errno value or 0.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// Makes a pipe whose two ends are closed in every child that execs, so that
// tools started at the same time on other threads never inherit each other's
// pipes (an inherited write end would keep a reader waiting for EOF).
bool makePipe(int ends[2]);

// Writes all of `bytes`, going on after interruptions; false on any other
// failure, with errno set.
bool writeAll(int fd, std::string_view bytes);

// Makes every write of the process to a pipe or socket whose reader has gone
// fail with EPIPE, as any failed write does, instead of raising SIGPIPE
// (which ends the program): `--list | head`, the tools' pipes and a browser
// that hangs up mid-answer alike. sendfile(2) has no per-call flag against
// the signal, as send(2) has, so the disposition is the one place that
// covers every call. The tool runner gives every child the default back.
// Called by the program at its start and by the server before its I/O
// threads run (tests build servers without the program).
void ignoreBrokenPipes();

}  // namespace quillery
