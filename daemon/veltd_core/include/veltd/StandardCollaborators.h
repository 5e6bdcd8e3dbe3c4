#pragma once
// veltd's own implementations of the part interfaces that no other module provides.
#include <memory>

#include "veltd/Collaborators.h"

namespace velt {

class Logger;

// The privileged diagnostics are not part of this build: the stand-in fails loudly, logging an
// error and answering it to the caller (never a silent success). `logger` must outlive it.
std::unique_ptr<Diagnostics> makeUnavailableDiagnostics(Logger& logger);

// The service's anchor download: a plain GET of the anchor URL (service root VELT_SERVICE_ROOT).
std::unique_ptr<AnchorService> makeServiceAnchorService();

}  // namespace velt
