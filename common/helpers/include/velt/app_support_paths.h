#pragma once
// The running program's own Application Support folders, named after its main bundle identifier.
//
// The folder is created (mode 0755, error ignored) when missing. The base folder (on Linux
// $XDG_DATA_HOME or /var/lib under the root prefix) is created with it, since on a fresh account it
// may not exist yet.

#include <string>

namespace velt {

// <user Application Support>/<main bundle identifier>
std::string userAppSupportPath();
// <local Application Support>/<main bundle identifier>
std::string systemAppSupportPath();

}  // namespace velt
