// A file that holds given bytes and that no descriptor of the program can
// change: sealed_file_linux.cpp makes a memory file sealed against writes,
// growing and shrinking (memfd_create, F_ADD_SEALS); sealed_file_portable.cpp
// an unlinked temporary file whose only descriptor left is read-only. CMake
// picks one, as it picks socket_io's.
#pragma once

#include <string_view>

#include "base/fd.h"

namespace quillery::helper {

// The file, positioned anywhere, or an empty Fd when it cannot be made.
Fd sealedFile(std::string_view bytes);

}  // namespace quillery::helper
