#pragma once
// Whole-file reads and atomic replacement, for the daemons' small state and configuration files.

#include <sys/types.h>

#include <optional>
#include <string>

#include "plat/unique_fd.h"

namespace plat {

// Creates `path` for writing, new (O_CREAT | O_EXCL | O_NOFOLLOW): whatever is there already, a
// link planted in the folder included, is neither opened nor followed, and the file has `mode`
// from its first moment. An invalid descriptor otherwise (errno says why).
UniqueFd createNewFile(const std::string& path, mode_t mode);

// The whole file; nullopt when it cannot be read. `extraFlags` are added to open()'s (O_NOFOLLOW).
std::optional<std::string> readFile(const std::string& path, int extraFlags = 0);
// Writes all of `text` to `fd`, retrying short and interrupted writes; false on an error (errno
// says which).
bool writeAll(int fd, const std::string& text);
// The rest of an open file, read to its end; nullopt on a read error.
std::optional<std::string> readDescriptor(int fd);
// Replaces `path` with `text` (mode `mode`) through a temporary file beside it (createNewFile)
// and a rename, so readers see the old or the new file whole. A path that is a mount point (a
// bind-mounted file) cannot be renamed over: it is then rewritten in place. With `durable`, the
// file's data reach the disk before the rename and the rename before the answer (fsync of the file,
// then of its folder), so a crash leaves the old file or the new one, never an empty one.
bool writeFileAtomically(const std::string& path, const std::string& text, mode_t mode,
                         bool durable = false);

}  // namespace plat
