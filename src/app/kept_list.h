// fontconfig's last list, kept between runs in the desktop's cache folder
// (desktop.h) by the serving copy, and read by it and by --list: one file of
// the program's own, replaced whole each time.
#pragma once

#include <string>

#include "fonts/fontconfig.h"
#include "fonts/records.h"

namespace quillery::app {

// cache/fontconfig-list; empty where env's desktop keeps nothing, or there
// is no home folder to keep it in.
std::string keptListFile(const fonts::Env& env);

// The lister's memory in that file: read with a cap, written with mode 0600
// in a folder of mode 0700. Empty where there is no such file.
fonts::ListMemory keptListMemory(const fonts::Env& env);

}  // namespace quillery::app
