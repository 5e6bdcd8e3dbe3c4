#pragma once
// veltd's production wiring: the components a running veltd is built from.
#include "veltd/VeltD.h"

namespace velt {

// The environment's paths, the idle delay (VELT_VELTD_IDLE_SECONDS overrides 10.0), the
// components (the plug-in server and the proxy manager on port 63074 are made on the calling
// thread, which must be the main thread), the failing stand-in for the diagnostics.
VeltD::Dependencies standardDependencies();

}  // namespace velt
