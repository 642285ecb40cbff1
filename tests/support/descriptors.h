// The descriptors of the test process: listing them, telling what they lead
// to, and running a test short of them.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <string>
#include <vector>

namespace quillery::testing {

// The descriptors open in this process now, in ascending order, without
// the one the listing reads through. /dev/fd lists them on Linux (a link to
// /proc/self/fd) and on macOS alike.
std::vector<int> openDescriptors();

// Where `fd` leads as Linux's /proc/self/fd names it: a path (followed by
// " (deleted)" once no name leads to the file), "socket:[inode]",
// "anon_inode:[eventpoll]" and the like; empty where the system keeps no
// such names, or when `fd` is not open.
std::string linkOf(int fd);

// Whether `fd` is a socket: on Linux by its link, elsewhere by fstat.
bool isSocket(int fd);

// The descriptors of the files the server sends its catalogue answers from.
// On Linux those whose link names them ("quillery-answer", the name of the
// memory file and of the temporary file alike); elsewhere, where
// descriptors have no names, every regular file that no name leads to.
std::vector<int> answerFiles();

// Whether no name leads to the file `fd` is open on: on Linux by its link,
// elsewhere by fstat's link count.
bool isUnlinked(int fd);

// Lowers the soft descriptor limit a little above the descriptors open now
// and holds all the rest but `spare`, so that the next opens past `spare`
// fail with EMFILE; puts the limit back and closes what it holds on
// destruction. Only for tests that run no other threads meanwhile.
class ScarceDescriptors {
 public:
  explicit ScarceDescriptors(std::size_t spare);
  ~ScarceDescriptors();
  ScarceDescriptors(const ScarceDescriptors&) = delete;
  ScarceDescriptors& operator=(const ScarceDescriptors&) = delete;

  // Closes `count` more of the held descriptors.
  void release(std::size_t count);

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

}  // namespace quillery::testing
