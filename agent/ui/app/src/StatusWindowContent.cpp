#include "StatusWindowContent.h"

#include <QApplication>
#include <QEvent>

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
    // The palette's test until DozaKit's portal-following one links (its signals are not built
    // into libDozaKit.so yet).
    dependencies.isDarkAppearance = [] { return dozakit::DarkMode::isDarkMode(qApp->palette()); };
    dependencies.observeAppearance = [this](std::function<void()> changed) {
        appearance_->changed = std::move(changed);
    };
    controller_ = StatusWindowController::newWithDataManager(std::move(dependencies));
    controller_->setDelegate(&menubar);
    controller_->setClientStatus(delegate.vpnManager()->makeBufferedClientStatus());
}

StatusWindowContent::~StatusWindowContent() = default;

StatusWindowContent::Appearance::Appearance() {
    qApp->installEventFilter(this);
}

bool StatusWindowContent::Appearance::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange && changed) {
        changed();
    }
    return false;
}

}  // namespace velt::ui
