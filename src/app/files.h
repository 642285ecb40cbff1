// The program's own files: folders made with mode 0700, files written with
// mode 0600, small files read whole with a cap.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"
#include "base/fd.h"

namespace quillery::app {

// Makes `folder` and the folders above it that are missing, each with `mode`
// whatever the umask (folders already there keep theirs). Failures are left
// to the code that writes into the folder. A relative path (no home folder)
// is left alone: it would land in whatever folder the program was started from.
void makeFolders(const std::string& folder, mode_t mode = 0700);

// makeFolders, then `folder` itself (not the folders above it) given mode
// 0700 if it is a folder of this user's with another mode: the program's own
// folders are private even when they were made before, by hand or by an
// older version. A link in its place is not followed.
void makeOwnFolder(const std::string& folder);

// Writes `bytes` to `path`, creating it or replacing it, with `mode` (also
// when the file existed with another mode). The bytes go to a new file beside
// it that replaces the old one by a rename once written whole, so a full disk
// leaves the old file as it was and a link in the file's place is never
// followed: anything but a plain file there fails and is left alone. The new
// file is on disk before the rename unless `durable` is false (a cache,
// whose reader refuses a file that is not whole: a crash may then leave it
// empty).
Expected<void> writeFileWithMode(const std::string& path, std::string_view bytes, mode_t mode,
                                 bool durable = true);

// The same with mode 0600, for the program's own files.
Expected<void> writePrivateFile(const std::string& path, std::string_view bytes);

// Opens the program's own file at `path` with `flags` (O_CREAT makes it with
// `mode` when missing) without following a link in its place. Fails, leaving
// it alone, when what is there is a link, is not a plain file (a pipe would
// make the open or the writes wait), or has further names (a hard link: the
// writes would land in another file). The descriptor is non-blocking, which
// changes nothing for a plain file.
Expected<Fd> openOwnFile(const std::string& path, int flags, mode_t mode = 0600);

// The content of `path` when it is a regular file of at most `limit` bytes;
// absent when it cannot be read or is larger.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit);
// The same for an open descriptor, read from its start.
std::optional<std::string> readSmallFrom(int fd, std::size_t limit);

}  // namespace quillery::app
