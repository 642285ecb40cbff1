// Errors are values: a short English text, passed back to the caller with
// tl::expected. Nothing in this program throws for control flow.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace quillery {

struct Error {
  std::string text;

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

// The system's text for the error number `number` (an errno value), safe to
// call from several threads at once.
Error osError(int number);

}  // namespace quillery
