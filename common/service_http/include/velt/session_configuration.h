#pragma once
// The session configuration of the service's API.

#include "plat/http.h"

namespace velt {

inline constexpr const char* kVeltAPIVersionHeader = "X-Velt-API-Version";
inline constexpr const char* kVeltAPIVersion = "7554-45-80";

// The default session configuration plus the header "X-Velt-API-Version: 7554-45-80".
plat::http::Configuration veltConfiguration();

}  // namespace velt
