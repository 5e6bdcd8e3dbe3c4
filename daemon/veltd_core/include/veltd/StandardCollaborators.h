#pragma once
// veltd's own implementations of the component interfaces that no other module provides.
#include <chrono>
#include <memory>
#include <string>

#include "plat/clock.h"
#include "velt/Diagnostics.h"
#include "veltd/Collaborators.h"

namespace plat {
class RunLoop;
}

namespace velt {

class Logger;

// veltd's 6 items of the support report (velt/Diagnostics.h), answered as the archive that crosses
// the link. Asked over the link, the collection runs on a background thread and the reply follows
// when it is done (the loop serves other calls meanwhile; calls during a collection share its
// report); called directly, it collects on the calling thread. Use it on the thread of `loop`
// (null: the calling thread's loop).
std::unique_ptr<PrivilegedDiagnostics> makeSystemDiagnostics(DiagnosticsSources sources,
                                                             plat::RunLoop* loop = nullptr);

// $VELT_TOOL_ANCHORFETCH when set, else "velt-anchorfetch" beside the running executable (veltd and
// its tools are installed together).
std::string standardAnchorFetcherPath();

inline constexpr std::chrono::seconds kAnchorDownloadLimit{120};

// The service's anchor download: a plain GET of the anchor URL (service root VELT_SERVICE_ROOT),
// made by the tool at `toolPath` in a process of its own, so that the HTTP library never loads
// into veltd; the loop goes on serving meanwhile. A download that has not finished within
// `timeLimit` is killed and fails. Use and destroy it on the thread of the run loop that serves
// its downloads; destroying it kills running downloads without calling their completions.
std::unique_ptr<AnchorService> makeServiceAnchorService(
    std::string toolPath = standardAnchorFetcherPath(),
    plat::Duration timeLimit = kAnchorDownloadLimit);

}  // namespace velt
