// Errors are values: a code that callers may test and a short English text
// for the log, passed back to the caller with tl::expected. Nothing in this
// program throws for control flow, and no caller looks inside the text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace quillery {

// What a caller may want to tell apart; most failures are just `failed`.
enum class Errc : std::uint8_t {
  failed,            // any other reason: the text says which
  noDescriptors,     // the process or the system is out of file descriptors
  noMemory,          // no memory to spare, in the kernel or here
};

struct Error {
  std::string text;
  Errc code = Errc::failed;

  bool is(Errc wanted) const { return code == wanted; }
  // A failure that says nothing about the file or folder it was about, only
  // about the process or the system now: it may pass if tried again later.
  bool shortOfResources() const { return code == Errc::noDescriptors || code == Errc::noMemory; }

  friend bool operator==(const Error&, const Error&) = default;
};

// A value or the reason there is none.
template <class T>
using Expected = tl::expected<T, Error>;

// The failing side of an Expected: `return fail("not a file");`
inline tl::unexpected<Error> fail(std::string text) {
  return tl::unexpected<Error>(Error{std::move(text)});
}
inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}

// The system's text for the error number `number` (an errno value), with the
// code it maps to; safe to call from several threads at once.
Error osError(int number);

// The code of an errno value: EMFILE and ENFILE, ENOMEM; `failed` for any
// other.
Errc codeOf(int number);

}  // namespace quillery
