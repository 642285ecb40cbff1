// The Objective-C runtime and the Foundation and ServiceManagement frameworks,
// loaded by path at start and called through looked-up function pointers, so
// that this code builds on every system; where they do not exist (any system
// but macOS) the load fails and the failure is kept.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace quillery::app::objc {

using Id = void*;
using Sel = void*;

// Loads the runtime, then Foundation, then ServiceManagement, stopping at the
// first failure. Called once at start, before anything else can need them;
// the program starts whatever the outcome.
void loadFrameworks();

// The failure of loadFrameworks, or nothing when everything loaded.
const std::optional<Error>& frameworksErr();

// The class of that name, or null (also when nothing loaded).
Id getClass(const char* name);
// The selector of that name; null when nothing loaded.
Sel sel(const char* name);

// Messages with the argument and result types the shell needs. Each gives
// null, 0 or false when nothing loaded.
Id send(Id receiver, Sel selector);
Id send(Id receiver, Sel selector, const void* argument);
long sendLong(Id receiver, Sel selector);
bool sendBool(Id receiver, Sel selector, Id* errorSlot);

// A string object made from the text's UTF-8 bytes (not retained).
Id nsString(const std::string& text);
// The error object's localised description, or "failed" for a null object.
std::string describe(Id error);

}  // namespace quillery::app::objc
