/*
 * Reads the two version fields straight from the given bundle's info, without checking or
 * formatting them.
 */
#include "velt/bundle_version.h"

namespace velt {

std::string version(const plat::BundleInfo& bundle) {
    return bundle.shortVersion;
}

std::string build(const plat::BundleInfo& bundle) {
    return bundle.version;
}

}  // namespace velt
