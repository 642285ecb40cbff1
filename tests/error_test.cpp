#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace quillery {
namespace {

TEST(OsError, CarriesTheSystemsTextAndTheCodeCallersTest) {
  struct Case {
    int number;
    Errc code;
    bool short_;
  };
  const Case cases[] = {
      {EMFILE, Errc::noDescriptors, true},
      {ENFILE, Errc::noDescriptors, true},
      {ENOMEM, Errc::noMemory, true},
      {ENOENT, Errc::failed, false},
      {EACCES, Errc::failed, false},
      {0, Errc::failed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const Error error = osError(c.number);
    EXPECT_EQ(error.text, std::strerror(c.number));
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.shortOfResources(), c.short_);
  }
  // Two failures of one text but different kinds are not the same failure.
  EXPECT_NE(osError(EMFILE), Error{osError(EMFILE).text});
  EXPECT_EQ(Error{"x"}.code, Errc::failed);
}

}  // namespace
}  // namespace quillery
