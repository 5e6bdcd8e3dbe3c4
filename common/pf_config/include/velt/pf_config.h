#pragma once
// The packet filter's main rule file, which the lock's anchor is referenced from. Shared by veltd
// and the helper installer so that both write the same default.

#include <string>

namespace velt {

// Before the root prefix (plat::Paths::system).
inline constexpr const char* kPfMainConfigPath = "/etc/pf.conf";

// The main rule file as the platform installs it: its own anchor point, nothing else.
std::string defaultMainConfig();

}  // namespace velt
