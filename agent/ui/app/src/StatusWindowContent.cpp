/*
 * Builds the popover's status window controller from the delegate's data store, region manager,
 * credentials, defaults and notification centre. It also supplies the services object and the
 * dark-mode test, makes the menu bar the controller's delegate, and then hands it the buffered
 * client status. appearance_ is a member initialised before the constructor body runs, so the
 * appearance hook can use it even if the controller calls it while being made.
 */
#include "StatusWindowContent.h"

#include "dozakit/DarkMode.h"
#include "engine/AppDelegate.h"
#include "engine/QLNVPNManager.h"
#include "qlnkit/QLKClientStatus.h"
#include "statuswindow/StatusWindowEngineServices.h"

namespace velt::ui {

StatusWindowContent::StatusWindowContent(AppDelegate& delegate, AppScreen& screen,
                                         std::function<void()> quit,
                                         StatusWindowControllerDelegate& menubar)
    : services_(std::make_unique<StatusWindowEngineServices>(
          StatusWindowEngineServices::Options{&delegate, &screen, std::move(quit)})) {
    StatusWindowController::Dependencies dependencies;
    dependencies.coreDataManager = delegate.coreDataManager();
    dependencies.transporterManager = delegate.transporterManager();
    dependencies.services = services_.get();
    dependencies.initialClientStatus = delegate.vpnManager();
    dependencies.credentials = &delegate.credentials();
    dependencies.defaults = &delegate.defaults();
    dependencies.center = &delegate.center();
    // The desktop's choice through the settings portal, else the palette.
    dependencies.isDarkAppearance = [] { return dozakit::DarkMode::shared().isDarkMode(); };
    dependencies.observeAppearance = [this](std::function<void()> changed) {
        QObject::connect(&dozakit::DarkMode::shared(), &dozakit::DarkMode::isDarkModeChanged,
                         appearance_.get(), [changed = std::move(changed)](bool) { changed(); });
    };
    controller_ = StatusWindowController::newWithDataManager(std::move(dependencies));
    controller_->setDelegate(&menubar);
    // This replaces the initial client status given at 749 with a buffered one from the same
    // manager.
    controller_->setClientStatus(delegate.vpnManager()->makeBufferedClientStatus());
}

// Defined here, where StatusWindowEngineServices is a complete type, because deleting services_
// needs it and the header only declares it.
StatusWindowContent::~StatusWindowContent() = default;

}  // namespace velt::ui
