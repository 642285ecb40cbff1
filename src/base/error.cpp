#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace quillery {

namespace {

// strerror_r is the GNU variant (returning the text) on glibc and the POSIX
// one (filling the buffer) elsewhere; strerror itself is not thread-safe.
[[maybe_unused]] const char* errorText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* errorText(int, const char* buffer) { return buffer; }

}  // namespace

Errc codeOf(int number) {
  switch (number) {
    case EMFILE:
    case ENFILE:
      return Errc::noDescriptors;
    case ENOMEM:
      return Errc::noMemory;
    default:
      return Errc::failed;
  }
}

Error osError(int number) {
  char buffer[256] = "";
  return Error{errorText(strerror_r(number, buffer, sizeof buffer), buffer), codeOf(number)};
}

}  // namespace quillery
