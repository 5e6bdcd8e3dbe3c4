#pragma once
// The popover's content in the application: the status window controller made over the engine's
// objects (the data store, the region manager, the connection controller behind a buffered
// status of 0.01 s / 0.1 s), the application's services for it, and DozaKit's dark-appearance
// test; the menu-bar item is its delegate.
//
// Threading: the main thread. Made at the start-up's status-item step; the delegate, the screen
// and the menu-bar item outlive it.

#include <functional>
#include <memory>

#include <QObject>

#include "statuswindow/StatusWindowController.h"
#include "ui/StatusContent.h"

namespace velt {
class AppDelegate;
class AppScreen;
class StatusWindowEngineServices;
}  // namespace velt

namespace velt::ui {

class StatusWindowContent final : public StatusContent {
  public:
    StatusWindowContent(AppDelegate& delegate, AppScreen& screen, std::function<void()> quit,
                        StatusWindowControllerDelegate& menubar);
    ~StatusWindowContent() override;

    QWidget* view() override { return controller_->view(); }
    plat::Observable& observable() override { return *controller_; }
    void viewWillAppear() override { controller_->viewWillAppear(); }
    void viewDidAppear() override { controller_->viewDidAppear(); }
    void viewDidDisappear() override { controller_->viewDidDisappear(); }
    StatusWindowController& controller() { return *controller_; }

  private:
    std::unique_ptr<StatusWindowEngineServices> services_;
    std::unique_ptr<StatusWindowController> controller_;
    // The context of the appearance connection: it goes first, so no change reaches a controller
    // that is gone.
    std::unique_ptr<QObject> appearance_ = std::make_unique<QObject>();
};

}  // namespace velt::ui
