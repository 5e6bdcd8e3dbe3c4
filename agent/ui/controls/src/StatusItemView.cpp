/*
 * A status-bar item that paints its icon centred, on the palette's highlight colour and in the
 * icon's selected mode while selected, and emits clicked on a left-button press.
 */
#include "ui/StatusItemView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QSystemTrayIcon>

namespace velt::ui {

StatusItemView::StatusItemView(QWidget* parent) : QWidget(parent) {}

StatusItemView::~StatusItemView() = default;

void StatusItemView::setSelected(bool selected) {
    if (selected == selected_) {
        return;
    }
    selected_ = selected;
    update();
}

void StatusItemView::setImage(const QIcon& image) {
    image_ = image;
    update();
}

void StatusItemView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (selected_) {
        painter.fillRect(rect(), palette().color(QPalette::Highlight));
    }
    image_.paint(&painter, rect(), Qt::AlignCenter, selected_ ? QIcon::Selected : QIcon::Normal);
}

void StatusItemView::mousePressEvent(QMouseEvent* event) {
    // Every press is accepted, so none reaches the parent, but only the left button emits clicked.
    event->accept();
    if (event->button() == Qt::LeftButton) {
        emit clicked();
    }
}

}  // namespace velt::ui
