// The sealed catalogue bytes, whichever platform file the build chose: the
// bytes handed to the sockets can never change once written.
#include "helper/sealed_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/descriptors.h"

namespace quillery::helper {
namespace {

using quillery::testing::answerFiles;
using quillery::testing::isUnlinked;
using quillery::testing::linkOf;

TEST(SealedBytes, NoDescriptorOfTheProgramCanChangeThem) {
  std::string bytes(3 * 65536 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
  const std::vector<int> before = answerFiles();
  const auto sealed = SealedBytes::of(bytes);
  const int fd = sealed->fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sealed->view(), bytes);

  // The one descriptor kept, of a file no name leads to.
  const std::vector<int> after = answerFiles();
  ASSERT_EQ(after.size(), before.size() + 1) << "another descriptor of the file stays open";
  for (const int held : after) EXPECT_TRUE(isUnlinked(held)) << linkOf(held);

  // Every way of changing a file through a descriptor fails.
  EXPECT_EQ(::pwrite(fd, "x", 1, 0), -1);
  EXPECT_EQ(::pwrite(fd, "x", 1, static_cast<off_t>(bytes.size())), -1);
  EXPECT_NE(::ftruncate(fd, 0), 0);
  EXPECT_NE(::ftruncate(fd, static_cast<off_t>(bytes.size()) * 2), 0);
  EXPECT_EQ(::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);

  std::string read(bytes.size() + 1, '\0');
  EXPECT_EQ(::pread(fd, read.data(), read.size(), 0), static_cast<ssize_t>(bytes.size()));
  read.pop_back();
  EXPECT_TRUE(read == bytes) << "the file's bytes changed";
  EXPECT_TRUE(sealed->view() == bytes) << "the mapping's bytes changed";
}

TEST(SealedBytes, AreGoneWithTheirLastHolder) {
  const std::size_t before = answerFiles().size();
  SealedBytes::of(std::string(100, 'a')).reset();
  EXPECT_EQ(answerFiles().size(), before);
}

}  // namespace
}  // namespace quillery::helper
