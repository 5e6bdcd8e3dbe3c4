/*
 * Builds the default session configuration with the API version header added to its additional
 * headers.
 */
#include "velt/session_configuration.h"

namespace velt {

plat::http::Configuration veltConfiguration() {
    auto configuration = plat::http::Configuration::defaultSessionConfiguration();
    configuration.additionalHeaders[kVeltAPIVersionHeader] = kVeltAPIVersion;
    return configuration;
}

}  // namespace velt
