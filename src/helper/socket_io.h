// The server's socket calls that differ between systems, each behind one
// function: socket_io_linux.cpp holds Linux's fast forms (accept4,
// sendfile(2), TCP_CORK), socket_io_portable.cpp the POSIX forms that macOS
// has too. CMake picks one (QUILLERY_PORTABLE_IO picks the portable one on
// Linux as well); socket_io.cpp holds what both share.
#pragma once

#include <chrono>
#include <cstdint>

namespace quillery::helper::io {

// A TCP socket for IPv4, close-on-exec; -1 with errno set.
int tcpSocket();

// Takes one pending connection from a listening socket: a descriptor that
// is non-blocking and close-on-exec, or -1 with errno set.
int acceptConnection(int listener);

// Whether bytes the peer sent wait unread in the socket.
bool bytesWaiting(int socket);

// How long the peer of a connected socket has sent nothing since its
// connect, as the system counts it (Linux's TCP_INFO, to the millisecond);
// zero where it cannot tell, or once the peer has sent something. For a
// connection taken from the listen queue, the time it waited there counts.
std::chrono::milliseconds silentFor(int socket);

// While on, the socket holds back partly filled packets, so that an
// answer's head leaves in the same packet as its body's first bytes;
// switching it off sends what is held. Does nothing where the system has no
// such switch that sends at once when cleared.
void holdPackets(int socket, bool on);

enum class Sent {
  some,        // some bytes went out; `offset` moved past them
  wouldBlock,  // the socket takes no more now (`offset` moved past what it
               // took, if anything); wait until it is writable
  ended,       // the peer is gone, a write failed or the file ends before `count`
};

// Sends up to `count` bytes of `file`, from `offset`, to the non-blocking
// `socket`. A peer that closed gives `ended`, never a signal (the process
// ignores SIGPIPE; see ignoreBrokenPipes in base/fd.h). Where the system can
// (Linux's sendfile(2)), the socket takes the file's pages by reference: the
// peer gets what they hold when the bytes leave, and a truncation after the
// call zeroes bytes already "sent". Only for a file that nothing can write
// or shrink (a sealed one).
Sent sendFileSome(int socket, int file, std::int64_t& offset, std::uint64_t count);

// The same through a copy (pread and write), for a file that may change
// while the answer is on its way: bytes the socket took are the file's at
// that moment, and a file that shrank ends the send after what it holds.
Sent copyFileSome(int socket, int file, std::int64_t& offset, std::uint64_t count);

}  // namespace quillery::helper::io
