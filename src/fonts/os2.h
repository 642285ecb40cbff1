// The OS/2 table: the fields a face's description takes from it. Each field
// is taken only when the table is long enough to hold it; a missing table
// gives every default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "fonts/container.h"
#include "fonts/records.h"

namespace quillery::fonts {

struct Os2Fields {
  std::int64_t weight = 400;     // usWeightClass, 1 to 1000; 400 when absent, 0 or above 1000
  std::int64_t fsType = -1;      // embedding permissions, or -1 when absent
  std::uint32_t fsSelection = 0;
  std::string vendor;            // achVendID without trailing spaces; empty when absent or not printable
};

// The fields of `table` (or the defaults when it is null), read with one
// positional read into `buffer`. Fails, saying it was the OS/2 table, only
// when the file cannot be read.
Expected<Os2Fields> readOs2(const FontFile& file, const Table* table, std::vector<std::uint8_t>& buffer);

}  // namespace quillery::fonts
