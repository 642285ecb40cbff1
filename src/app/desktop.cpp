/*
 * Picks the desktop; anything but exactly "linux" gets the Mac's.
 */
#include "app/desktop.h"

namespace quillery::app {

const Desktop& desktopFor(const fonts::Env& env) { return env.OS == "linux" ? xdgDesktop() : macDesktop(); }

}  // namespace quillery::app
