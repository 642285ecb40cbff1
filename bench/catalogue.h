// This machine's catalogue as the benchmarks read it: the folders --list
// walks on Linux where fontconfig answers nothing, with QUILLERY_BENCH_HOME as
// the home folder (none when unset; bench/make_distinct_fonts.py fills one
// with 50,000 distinct faces). fontconfig is not asked: it would list the
// fonts of the process's own home, and build its caches for a large tree first.
#pragma once

#include "fonts/installed.h"
#include "fonts/records.h"

namespace quillery::bench {

fonts::Env benchEnv();

// The installed list of the folder walk for `env`.
fonts::InstalledList installedOf(const fonts::Env& env);

// The installed list and the scan of it, both anew, as the program scans.
fonts::Result scanMachine();

}  // namespace quillery::bench
