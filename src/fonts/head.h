// The head table: the field a face's description takes from it.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "fonts/container.h"
#include "fonts/records.h"

namespace quillery::fonts {

struct HeadFields {
  std::uint32_t macStyle = 0;  // 0 when the table is absent or too short to hold it
};

// The fields of `table` (or the defaults when it is null), read with one
// positional read into `buffer`. Fails, saying it was the head table, only
// when the file cannot be read.
Expected<HeadFields> readHead(const FontFile& file, const Table* table, std::vector<std::uint8_t>& buffer);

}  // namespace quillery::fonts
