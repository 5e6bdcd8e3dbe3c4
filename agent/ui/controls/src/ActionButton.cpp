#include "ui/ActionButton.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

namespace velt::ui {

namespace {
constexpr qreal kDisabledOpacity = 0.5;
constexpr qreal kMinimumPadding = 8.0;
}  // namespace

ActionButton::ActionButton(QWidget* parent) : HoverButton(parent) {}

ActionButton::~ActionButton() = default;

QPainterPath ActionButton::bezelPathWithFrame(const QRectF& frame) const {
    QPainterPath path;
    path.addRoundedRect(frame, cornerRadius_, cornerRadius_);
    return path;
}

double ActionButton::lineWidth() const {
    return pathStroke_ != 0 ? pathStroke_ : kDefaultLineWidth;
}

void ActionButton::setColors(const std::optional<ActionButtonColors>& colors) {
    colors_ = colors;
    update();
}

void ActionButton::setIsPressed(bool pressed) {
    if (pressed == isPressed_) {
        return;
    }
    isPressed_ = pressed;
    update();
}

void ActionButton::setCornerRadius(double radius) {
    cornerRadius_ = radius;
    update();
}

void ActionButton::setPathStroke(double width) {
    pathStroke_ = width;
    update();
}

ActionButton::BezelColors ActionButton::currentBezelColors() const {
    if (!colors_) {
        return {};
    }
    if (isPressed_) {
        return {colors_->fillColorPressed, colors_->borderColorPressed};
    }
    if (isHovering()) {
        return {colors_->fillColorHover, colors_->borderColorHover};
    }
    return {colors_->fillColorNormal, colors_->borderColorNormal};
}

bool ActionButton::showsPressedContent() const {
    return highlightsByContents() && isPressed_;
}

void ActionButton::mousePressEvent(QMouseEvent* event) {
    HoverButton::mousePressEvent(event);
    if (event->button() == Qt::LeftButton && isEnabled()) {
        setIsPressed(true);
    }
}

void ActionButton::mouseReleaseEvent(QMouseEvent* event) {
    // Pressed ends with the press, before the click is reported.
    if (event->button() == Qt::LeftButton) {
        setIsPressed(false);
    }
    HoverButton::mouseReleaseEvent(event);
}

void ActionButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const BezelColors bezel = currentBezelColors();
    // The outline is stroked on the path itself, so half the line lies outside the frame: inset by
    // half a line to keep it whole inside the widget.
    const qreal inset = bezel.border ? lineWidth() / 2 : 0;
    const QPainterPath path =
        bezelPathWithFrame(QRectF(rect()).adjusted(inset, inset, -inset, -inset));
    // A disabled button is drawn faded; its title fades on its own.
    painter.setOpacity(isEnabled() ? 1.0 : kDisabledOpacity);
    if (bezel.fill) {
        painter.fillPath(path, *bezel.fill);
    }
    if (bezel.border) {
        painter.strokePath(path, QPen(*bezel.border, lineWidth()));
    }
    painter.setOpacity(1.0);
    // The title keeps clear of the rounded ends.
    const qreal padding = std::max(kMinimumPadding, cornerRadius_);
    paintContent(painter, QRectF(rect()).adjusted(padding, 0, -padding, 0));
    paintFocusRing(painter, cornerRadius_);
}

}  // namespace velt::ui
