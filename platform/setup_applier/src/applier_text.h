#pragma once
// File helpers of the set-up applier (private to the module).

#include <sys/types.h>

#include <optional>
#include <string>

namespace plat::applier_text {

// The whole file; nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
// Replaces `path` with `text` (mode `mode`) through a temporary file and a rename, so readers see
// the old or the new file whole. A path that is a mount point (a bind-mounted file) cannot be
// renamed over: it is then rewritten in place.
bool writeFileAtomically(const std::string& path, const std::string& text, mode_t mode);

}  // namespace plat::applier_text
