#include "ui/PopoverWindow.h"

#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

namespace velt::ui {

namespace {
// Between the item and the popover.
constexpr int kGap = 4;
}  // namespace

PopoverWindow::PopoverWindow(QWidget* content)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      content_(content) {
    setObjectName("StatusPopover");
    setAttribute(Qt::WA_DeleteOnClose, false);
    // The window itself holds the focus when it opens, so that the first Tab reaches the first
    // control (the activation would otherwise put it there unseen) and Escape reaches the window.
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (content_ != nullptr) {
        layout->addWidget(content_);
        content_->show();
    }
}

PopoverWindow::~PopoverWindow() {
    release();
}

void PopoverWindow::release() {
    if (content_ != nullptr) {
        content_->hide();
        content_->setParent(nullptr);
        content_ = nullptr;
    }
}

QPoint PopoverWindow::placement(const QRect& anchor, const QSize& size, const QRect& available) {
    const QPoint centre = anchor.center();
    int x = centre.x() - size.width() / 2;
    // An item in the lower half (a bottom panel) opens the popover above it.
    const bool above = available.isValid() && centre.y() > available.center().y();
    int y = above ? anchor.top() - kGap - size.height() : anchor.bottom() + 1 + kGap;
    if (available.isValid()) {
        x = std::clamp(x, available.left(),
                       std::max(available.left(), available.right() + 1 - size.width()));
        y = std::clamp(y, available.top(),
                       std::max(available.top(), available.bottom() + 1 - size.height()));
    }
    return {x, y};
}

void PopoverWindow::showAt(const QRect& anchor) {
    adjustSize();
    const QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    const QRect available = screen != nullptr ? screen->availableGeometry() : QRect();
    move(placement(anchor, sizeHint().expandedTo(size()), available));
    painted_ = false;
    activated_ = false;
    setFocus(Qt::OtherFocusReason);
    show();
    raise();
    // Activated once its first frame has gone out (see paintEvent).
}

bool PopoverWindow::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate) {
        activated_ = true;
    }
    return QWidget::event(event);
}

void PopoverWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        emit closeRequested();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PopoverWindow::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (!painted_) {
        painted_ = true;
        // The window takes the focus after the first frame is flushed: asked for at the
        // showing, the activation's round trip to the X server came before the first expose
        // was handled and held the frame back. A popover closed meanwhile is left alone.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (isVisible()) {
                    activateWindow();
                }
            },
            Qt::QueuedConnection);
        emit firstFrame();
    }
}

}  // namespace velt::ui
