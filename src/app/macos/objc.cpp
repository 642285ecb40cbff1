/*
 * Looks up three entry points of the Objective-C runtime, keeps them in gRuntime and sends
 * messages through them. loadFrameworks runs load once and keeps its failure in gFrameworksErr.
 * Class lookups, selector lookups and sends test the table's pointers first, so with an empty
 * table they give null, 0 or false. nsString and describe are built on those same calls and pass
 * such nulls along.
 */
#include "app/macos/objc.h"

#include <dlfcn.h>

namespace quillery::app::objc {

namespace {

struct Runtime {
  Id (*getClass)(const char*) = nullptr;
  Sel (*registerName)(const char*) = nullptr;
  void (*msgSend)() = nullptr;  // cast to each message's own type before the call
};

Runtime gRuntime;
std::optional<Error> gFrameworksErr;

// dlopen's own text names the path and the reason.
Error loadError(const char* path) {
  // dlerror clears its text when read, so it is called once and the result kept.
  const char* reason = ::dlerror();
  return Error{reason != nullptr ? reason : std::string("could not load ") + path};
}

std::optional<Error> load() {
  constexpr const char* kRuntime = "/usr/lib/libobjc.A.dylib";
  void* runtime = ::dlopen(kRuntime, RTLD_LAZY | RTLD_GLOBAL);
  if (runtime == nullptr) return loadError(kRuntime);
  Runtime found;
  found.getClass = reinterpret_cast<Id (*)(const char*)>(::dlsym(runtime, "objc_getClass"));
  found.registerName = reinterpret_cast<Sel (*)(const char*)>(::dlsym(runtime, "sel_registerName"));
  found.msgSend = reinterpret_cast<void (*)()>(::dlsym(runtime, "objc_msgSend"));
  if (found.getClass == nullptr || found.registerName == nullptr || found.msgSend == nullptr) {
    return Error{"the Objective-C runtime lacks objc_msgSend"};
  }
  // Stored only once all three lookups have succeeded, so the table is either empty or complete.
  // It stays filled when a framework below fails to load: frameworksErr then holds an error
  // although messages can still be sent.
  gRuntime = found;
  // Loaded for their classes (NSString, SMAppService); the handles stay open
  // for the life of the process.
  for (const char* framework : {"/System/Library/Frameworks/Foundation.framework/Foundation",
                                "/System/Library/Frameworks/ServiceManagement.framework/ServiceManagement"}) {
    if (::dlopen(framework, RTLD_LAZY | RTLD_GLOBAL) == nullptr) return loadError(framework);
  }
  return std::nullopt;
}

template <class Result, class... Args>
Result message(Id receiver, Sel selector, Args... args) {
  // A null receiver ends here with a zero result, so calls can be nested without checks: a class
  // that was not found is null, and a message to it gives null again.
  if (gRuntime.msgSend == nullptr || receiver == nullptr || selector == nullptr) return Result{};
  // objc_msgSend must be called through the exact type of the method it reaches, since that type
  // decides how arguments and result are passed.
  auto typed = reinterpret_cast<Result (*)(Id, Sel, Args...)>(gRuntime.msgSend);
  return typed(receiver, selector, args...);
}

}  // namespace

void loadFrameworks() {
  static const bool loaded = [] {
    gFrameworksErr = load();
    return true;
  }();
  (void)loaded;
}

const std::optional<Error>& frameworksErr() { return gFrameworksErr; }

Id getClass(const char* name) { return gRuntime.getClass != nullptr ? gRuntime.getClass(name) : nullptr; }

Sel sel(const char* name) { return gRuntime.registerName != nullptr ? gRuntime.registerName(name) : nullptr; }

Id send(Id receiver, Sel selector) { return message<Id>(receiver, selector); }
Id send(Id receiver, Sel selector, const void* argument) { return message<Id>(receiver, selector, argument); }
long sendLong(Id receiver, Sel selector) { return message<long>(receiver, selector); }
// BOOL is a signed char on Intel Macs and a bool on Apple silicon; the low
// byte holds it in both.
bool sendBool(Id receiver, Sel selector, Id* errorSlot) {
  return message<signed char>(receiver, selector, errorSlot) != 0;
}

Id nsString(const std::string& text) {
  return send(getClass("NSString"), sel("stringWithUTF8String:"), static_cast<const void*>(text.c_str()));
}

std::string describe(Id error) {
  if (error == nullptr) return "failed";
  Id text = send(error, sel("localizedDescription"));
  const char* bytes = static_cast<const char*>(send(text, sel("UTF8String")));
  // The bytes belong to the string object, so they are copied. A null from either send above also
  // ends as "failed".
  return bytes != nullptr ? std::string(bytes) : "failed";
}

}  // namespace quillery::app::objc
