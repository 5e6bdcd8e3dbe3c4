// The login window's plug-in: its one entry point, which the application resolves by name.

#include <memory>

#include "portal/CaptivePortalWindowController.h"

// The web engine's own set-up (the graphics context its pages share, made once). Qt's public way
// is to ask for that context before the application object exists, which would map the graphics
// stack into every run; the engine's exported set-up makes it now, in a running application.
namespace QtWebEngineCore {
void initialize();
}

extern "C" __attribute__((visibility("default"))) velt::CaptivePortalWindow*
veltMakeCaptivePortalWindow(velt::CaptivePortalWindowOwner& owner,
                            const velt::CaptivePortalWindowRequest& request) {
    QtWebEngineCore::initialize();
    auto window = std::make_unique<velt::ui::CaptivePortalWindowController>(owner, request);
    window->showAsKeyWindow();
    // Ownership passes to the caller across the plug-in's C boundary.
    return window.release();
}
