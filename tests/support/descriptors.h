// Running a test short of file descriptors.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <vector>

namespace quillery::testing {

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
