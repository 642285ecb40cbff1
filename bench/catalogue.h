// This machine's catalogue as the benchmarks read it: the folders --list
// walks on Linux, with QUILLERY_BENCH_HOME as the home folder (none when
// unset; bench/make_distinct_fonts.py fills one with 50,000 distinct faces).
#pragma once

#include "fonts/records.h"

namespace quillery::bench {

fonts::Env benchEnv();

// The installed list and the scan of it, both anew, as the program scans.
fonts::Result scanMachine();

}  // namespace quillery::bench
