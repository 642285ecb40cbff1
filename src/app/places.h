// Where the program keeps its files. On a Mac under ~/Library; on a Linux
// desktop in the XDG base directories (data and pid file under
// $XDG_DATA_HOME, the log under $XDG_STATE_HOME, the login item in
// $XDG_CONFIG_HOME/autostart). Chosen by Env.OS, so tests reach both.
#pragma once

#include <string>
#include <string_view>

#include "fonts/records.h"

namespace quillery::app {

// The name of the program's own folders on Linux (data and log).
inline constexpr std::string_view kLinuxFolder = "quillery-helper";

// True when env is a Linux desktop's: its files follow the XDG base
// directories and it starts at login through XDG autostart.
bool linuxDesktop(const fonts::Env& env);

// An XDG base directory: `variable`'s value when it is an absolute path (the
// specification has relative values ignored), else the home folder joined
// with `fallback`; a relative path when there is no home folder either.
std::string xdgBase(const fonts::Env& env, std::string_view variable, std::string_view fallback);

}  // namespace quillery::app
