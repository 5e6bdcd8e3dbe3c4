#pragma once
// Versions of a bundle.

#include <string>

#include "plat/bundle.h"

namespace velt {

// CFBundleShortVersionString
std::string version(const plat::BundleInfo& bundle = plat::Bundle::main());
// CFBundleVersion
std::string build(const plat::BundleInfo& bundle = plat::Bundle::main());

}  // namespace velt
