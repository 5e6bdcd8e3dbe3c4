#pragma once
// veltd's own implementations of the component interfaces that no other module provides.
#include <memory>

#include "veltd/Collaborators.h"

namespace velt {

class Logger;

// The privileged diagnostics are not part of this build: the stand-in fails loudly, logging an
// error and answering it to the caller (never a silent success). `logger` must outlive it.
std::unique_ptr<Diagnostics> makeUnavailableDiagnostics(Logger& logger);

// The service's anchor download: a plain GET of the anchor URL (service root VELT_SERVICE_ROOT),
// made in a short-lived child process so that veltd never keeps the HTTP library resident (in
// process when the caller has more than one thread, where fork() is not safe). Use and destroy it
// on the thread of the run loop that serves its downloads; destroying it kills running downloads
// without calling their completions.
std::unique_ptr<AnchorService> makeServiceAnchorService();

}  // namespace velt
