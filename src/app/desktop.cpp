#include "app/desktop.h"

#include "app/linux/desktop_linux.h"
#include "app/macos/desktop_macos.h"

namespace quillery::app {

const Desktop& desktopFor(const fonts::Env& env) {
  static const MacDesktop mac;
  static const LinuxDesktop xdg;
  if (env.OS == "linux") return xdg;
  return mac;
}

}  // namespace quillery::app
