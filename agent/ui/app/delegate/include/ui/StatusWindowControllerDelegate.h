#pragma once
// What the status window controller is given by the application, and what it tells it back.
//
// StatusWindowEngine: the engine's objects the popover reads, all owned by the engine and alive
// from the start-up's status-item step until the application's quit steps ran. The controller
// keeps no copy of their state: it binds to them (ui/Binding.h) and calls the commands.
//
// StatusWindowControllerDelegate: the application's side of the menu-bar item. The controller
// says which icon the item shows (by base name: "check", "cross", "exclamation", "question",
// "ellipsis", "velt") and when it animates, and asks to open or close the popover.
//
// Threading: the main thread.

#include <memory>
#include <string>

namespace velt {
class AppDelegate;
class EngineApplication;
class QLKClientStatus;
class QLKCoreDataManager;
class QLKTransporterManager;
}  // namespace velt

namespace velt::ui {

struct StatusWindowEngine {
    // EngineApplication::veltAppDelegate(): the entry points (toggleConnection, the labels).
    AppDelegate* delegate = nullptr;
    QLKCoreDataManager* dataManager = nullptr;
    std::shared_ptr<QLKTransporterManager> transporterManager;
    // The connection controller behind a buffered wrapper (0.01 s normal, 0.1 s longest delay).
    std::shared_ptr<QLKClientStatus> clientStatus;
    // The seam: commands() (sign in and out, regions, connect) and status(), both null until the
    // start-up has finished (the status item is made during it) and after the quit steps.
    EngineApplication* application = nullptr;
};

class StatusWindowControllerDelegate {
  public:
    virtual ~StatusWindowControllerDelegate() = default;
    // The menu-bar icon steps through the ellipsis frames until stopAnimatingStatus().
    virtual void startAnimatingStatus() = 0;
    // The icon shows the image of the current base name again; the frames start over next time.
    virtual void stopAnimatingStatus() = 0;
    // The icon's base name from now on (shown at once unless the icon animates).
    virtual void propagateStatusIconName(const std::string& baseName) = 0;
    // Opens the popover when closed, closes it when open.
    virtual void toggleStatusView() = 0;
};

}  // namespace velt::ui
