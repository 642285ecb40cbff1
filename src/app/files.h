// The program's own files: folders made with mode 0700, files written with
// mode 0600, small files read whole with a cap.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"

namespace quillery::app {

// Makes `folder` and the folders above it that are missing, each with `mode`
// whatever the umask (folders already there keep theirs). Failures are left
// to the code that writes into the folder. A relative path (no home folder)
// is left alone: it would land in whatever folder the program was started from.
void makeFolders(const std::string& folder, mode_t mode = 0700);

// Writes `bytes` to `path`, creating it or overwriting it, with `mode` (also
// when the file existed with another mode).
Expected<void> writeFileWithMode(const std::string& path, std::string_view bytes, mode_t mode);

// The same with mode 0600, for the program's own files.
Expected<void> writePrivateFile(const std::string& path, std::string_view bytes);

// The content of `path` when it is a regular file of at most `limit` bytes;
// absent when it cannot be read or is larger.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit);

}  // namespace quillery::app
