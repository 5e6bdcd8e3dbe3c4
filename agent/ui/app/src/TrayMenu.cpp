/*
 * Owns a tray context menu with a Connect/Disconnect action and a Quit action. Both act only
 * through the hooks they were given. The hooks are queried again each time the menu opens and each
 * time the toggle fires.
 */
#include "ui/TrayMenu.h"

#include <QAction>
#include <QMenu>

namespace velt::ui {

TrayMenu::TrayMenu(Hooks hooks) : hooks_(std::move(hooks)), menu_(std::make_unique<QMenu>()) {
    toggle_ = menu_->addAction(QStringLiteral("Connect"));
    toggle_->setObjectName("toggleConnection");
    connect(menu_.get(), &QMenu::aboutToShow, this, &TrayMenu::menuWillOpen);
    connect(toggle_, &QAction::triggered, this, [this] {
        // Signed out since the menu opened: nothing to connect with.
        if (canToggle()) {
            hooks_.toggleConnection();
        }
    });
    menu_->addSeparator();
    QAction* quit = menu_->addAction(QStringLiteral("Quit Quillon"));
    quit->setObjectName("quit");
    connect(quit, &QAction::triggered, this, [this] { hooks_.quit(); });
}

TrayMenu::~TrayMenu() = default;

void TrayMenu::menuWillOpen() {
    // The label reflects the state at the moment the menu opens, not later changes while it stays
    // open.
    toggle_->setText(hooks_.isConnected() ? QStringLiteral("Disconnect")
                                          : QStringLiteral("Connect"));
    toggle_->setEnabled(canToggle());
}

// Toggling needs both a running engine and stored credentials.
bool TrayMenu::canToggle() const {
    return hooks_.isRunning() && hooks_.isSignedIn();
}

}  // namespace velt::ui
