/*
 * Wraps the desktop's notification center so that each notification's informative text is first
 * cut to what the status window's message view would show at kMessageWidth; activation handlers
 * pass straight through to the desktop's center.
 */
#include "ui/ElidedNotificationCenter.h"

#include <QString>
#include <utility>

#include "statuswindow/StatusWindowViews.h"

namespace velt::ui {

ElidedNotificationCenter::ElidedNotificationCenter(
    std::unique_ptr<plat::UserNotificationCenter> desktop)
    : desktop_(std::move(desktop)) {}

void ElidedNotificationCenter::deliverNotification(plat::UserNotification notification) {
    notification.informativeText =
        StatusMessageView::shownText(QString::fromStdString(notification.informativeText),
                                     kMessageWidth)
            .toStdString();
    desktop_->deliverNotification(std::move(notification));
}

void ElidedNotificationCenter::setActivationHandler(ActivationHandler handler) {
    desktop_->setActivationHandler(std::move(handler));
}

}  // namespace velt::ui
