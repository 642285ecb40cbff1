// The modes that this build does not have yet. Each says so and ends with a
// failure status, so that no script takes it for a run that happened.
#include <cstdio>

#include "app/flows.h"

namespace quillery::app {

namespace {

int notAvailable(const char* mode) {
  std::fprintf(stderr, "%s is not available in this build yet.\n", mode);
  return 1;
}

}  // namespace

int uninstallFlow(App&) { return notAvailable("The --uninstall mode"); }
int defaultFlow(App&) { return notAvailable("The opened app's mode (no --list, --serve or --uninstall)"); }

}  // namespace quillery::app
