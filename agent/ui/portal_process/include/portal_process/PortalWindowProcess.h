#pragma once
// The application's side of the login window in a process of its own (see PortalMessages.h):
// launches the window's program with one end of a socket pair as its fd 3, forwards the window's
// commands to it, and delivers its events to the owner on the calling thread's run loop (the main
// thread's, in the application).
//
// If the child ends, or sends anything but its five events, the owner gets windowWillClose (once in
// all; an event after it is dropped) and the fault is logged. Destroying the window ends the child
// (without a callback); the child ends by itself when its end of the pair closes, as when the
// application is killed.

#include <memory>
#include <string>

#include "engine/CaptivePortalWindow.h"

namespace velt {

// The window running `program`; nullptr (the reason logged) when it cannot be started. The owner
// must outlive the window.
std::unique_ptr<CaptivePortalWindow> launchCaptivePortalWindowProcess(
    const std::string& program, CaptivePortalWindowOwner& owner,
    const CaptivePortalWindowRequest& request);

// The child's process id (tests), or -1 for a window not made above.
int captivePortalWindowProcessId(const CaptivePortalWindow& window);

}  // namespace velt
