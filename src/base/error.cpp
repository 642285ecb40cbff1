#include "base/error.h"

#include <cstring>

namespace quillery {

namespace {

// strerror_r is the GNU variant (returning the text) on glibc and the POSIX
// one (filling the buffer) elsewhere; strerror itself is not thread-safe.
[[maybe_unused]] const char* errorText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* errorText(int, const char* buffer) { return buffer; }

}  // namespace

Error osError(int number) {
  char buffer[256] = "";
  return Error{errorText(strerror_r(number, buffer, sizeof buffer), buffer)};
}

}  // namespace quillery
