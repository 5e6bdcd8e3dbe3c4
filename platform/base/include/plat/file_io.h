#pragma once
// Whole-file reads and atomic replacement, for the daemons' small state and configuration files.

#include <sys/types.h>

#include <optional>
#include <string>

namespace plat {

// The whole file; nullopt when it cannot be read. `extraFlags` are added to open()'s (O_NOFOLLOW).
std::optional<std::string> readFile(const std::string& path, int extraFlags = 0);
// Writes all of `text` to `fd`, retrying short and interrupted writes; false on an error (errno
// says which).
bool writeAll(int fd, const std::string& text);
// The rest of an open file, read to its end; nullopt on a read error.
std::optional<std::string> readDescriptor(int fd);
// Replaces `path` with `text` (mode `mode`) through a temporary file beside it and a rename, so
// readers see the old or the new file whole. A path that is a mount point (a bind-mounted file)
// cannot be renamed over: it is then rewritten in place.
bool writeFileAtomically(const std::string& path, const std::string& text, mode_t mode);

}  // namespace plat
