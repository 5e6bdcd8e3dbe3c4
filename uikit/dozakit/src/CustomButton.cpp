/*
 * A button that paints its own rounded fill, border, focus ring and elided title instead of using
 * the style. Colour setters store their values and, only once setUp has built layer_ and the text
 * attributes, also feed them to what paintEvent draws; before setUp only the title is painted,
 * with the widget's font and the palette's button text colour. setUp runs once, from awakeFromNib
 * or prepareForInterfaceBuilder, and turns on hover following. A left press dims the layer and a
 * matching left release restores it and emits clicked.
 */
#include "dozakit/CustomButton.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "dozakit/FocusRing.h"

namespace dozakit {

namespace {
// Layer opacity between a left press and its release.
constexpr double kPressedOpacity = 0.7;
// sizeHint adds twice this to the text width and once to the font height, e.g. 60 px text at
// height 16 gives 84 by 28; painting insets the title by a third of it.
constexpr int kPadding = 12;
}  // namespace

CustomButton::CustomButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    // Hover repaints stay off until setUp.
    setAttribute(Qt::WA_Hover, false);
}

CustomButton::~CustomButton() = default;

void CustomButton::setTextColor(const QColor& color) {
    textColor_ = color;
    // Before setUp the attributes are left alone; setUp copies textColor_ into them.
    if (isSetup_) {
        textAttributes_.foregroundColor = color;
    }
    rebuildTitle();
}

void CustomButton::setBorderColor(const QColor& color) {
    borderColor_ = color;
    if (layer_) {
        layer_->borderColor = color;
        update();
    }
}

void CustomButton::setBackgroundColor(const QColor& color) {
    backgroundColor_ = color;
    if (layer_) {
        layer_->backgroundColor = color;
        update();
    }
}

void CustomButton::setHoverColor(const QColor& color) {
    // An invalid colour clears the hover colour, so the plain background shows under the pointer.
    hoverColor_ = color.isValid() ? std::optional<QColor>(color) : std::nullopt;
    if (hovered_ && layer_) {
        update();
    }
}

void CustomButton::setButtonText(const QString& text) {
    buttonText_ = text;
    rebuildTitle();
}

void CustomButton::awakeFromNib() {
    setUp();
}

void CustomButton::prepareForInterfaceBuilder() {
    setUp();
}

void CustomButton::setUp() {
    // Both entry points may run; only the first does the work.
    if (isSetup_) {
        return;
    }
    isSetup_ = true;
    // The plain title gives way to the drawn one.
    setText(QString());
    // Opacity starts at 1.0; a press lowers it.
    layer_ = Layer{backgroundColor_, cornerRadius_, borderColor_, borderWidth_, 1.0};
    textAttributes_.alignment = Qt::AlignCenter;
    textAttributes_.foregroundColor = textColor_;
    QFont font = this->font();
    font.setPointSizeF(fontSize_);
    font.setBold(shouldBoldText_);
    textAttributes_.font = font;
    rebuildTitle();
    tracking_ = true;
    setAttribute(Qt::WA_Hover, true);
    // The pointer may already be over the button when following starts.
    hovered_ = underMouse();
    // The font size and boldness may change sizeHint.
    updateGeometry();
}

void CustomButton::rebuildTitle() {
    setAccessibleName(buttonText_);
    update();
}

QSize CustomButton::sizeHint() const {
    // Before setUp there is no attribute font, so the widget font measures the text.
    const QFontMetrics metrics(textAttributes_.font.value_or(font()));
    return {metrics.horizontalAdvance(buttonText_) + 2 * kPadding, metrics.height() + kPadding};
}

void CustomButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    if (layer_) {
        painter.setOpacity(layer_->opacity);
        QPainterPath path;
        path.addRoundedRect(bounds, layer_->cornerRadius, layer_->cornerRadius);
        // Masks to bounds: the fill and the border stay inside the rounded shape.
        painter.setClipPath(path);
        // The hover colour is used only while hovered and only when one is set.
        const QColor fill = hovered_ && hoverColor_ ? *hoverColor_ : layer_->backgroundColor;
        painter.fillPath(path, fill);
        // The pen is twice borderWidth and centred on the path; the clip cuts off its outer half,
        // leaving borderWidth inside the shape.
        if (layer_->borderWidth > 0 && layer_->borderColor.alpha() > 0) {
            // The border is drawn inward from the edge, as a layer's border is.
            QPen pen(layer_->borderColor, layer_->borderWidth * 2);
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(path);
        }
        // Clipping off again, so the focus ring and title are not cut to the rounded shape.
        painter.setClipping(false);
    }
    // The ring shows only for focus that came from the keyboard.
    if (keyboardFocus_ && hasFocus()) {
        paintFocusRing(painter, bounds, layer_ ? layer_->cornerRadius : 0.0, palette());
    }
    const QFont font = textAttributes_.font.value_or(this->font());
    painter.setFont(font);
    painter.setPen(textAttributes_.foregroundColor.value_or(palette().color(QPalette::ButtonText)));
    const Qt::Alignment alignment =
        textAttributes_.alignment.value_or(Qt::AlignLeft | Qt::AlignVCenter);
    // With integer division 2 * 12 / 3 is 8, matching the 4 px inset on each side of the drawText
    // rectangle below.
    const QString shown =
        QFontMetrics(font).elidedText(buttonText_, Qt::ElideRight, width() - 2 * kPadding / 3);
    // Vertical centring is always added, whatever alignment is stored.
    painter.drawText(bounds.adjusted(kPadding / 3.0, 0, -kPadding / 3.0, 0),
                     static_cast<int>(alignment | Qt::AlignVCenter) | Qt::TextSingleLine, shown);
}

void CustomButton::keyPressEvent(QKeyEvent* event) {
    // Return or Enter clicks the button; every other key goes to the base class.
    if (!dozakit::clickOnReturn(*this, *event)) {
        QAbstractButton::keyPressEvent(event);
    }
}

void CustomButton::focusInEvent(QFocusEvent* event) {
    QAbstractButton::focusInEvent(event);
    // Focus from a mouse click gets no ring.
    keyboardFocus_ = event->reason() == Qt::TabFocusReason ||
                     event->reason() == Qt::BacktabFocusReason ||
                     event->reason() == Qt::ShortcutFocusReason;
    update();
}

void CustomButton::focusOutEvent(QFocusEvent* event) {
    QAbstractButton::focusOutEvent(event);
    keyboardFocus_ = false;
    update();
}

void CustomButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    pointerInside(true);
}

void CustomButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    pointerInside(false);
}

void CustomButton::pointerInside(bool inside) {
    // The pointer is followed from set-up on; only a hover colour changes what is seen.
    if (!tracking_) {
        return;
    }
    hovered_ = inside;
    if (hoverColor_ && layer_) {
        update();
    }
}

void CustomButton::mousePressEvent(QMouseEvent* event) {
    // The press is accepted even when it does nothing, and the base class never sees it.
    event->accept();
    // A button that is not clickable shows no pressed state.
    if (event->button() != Qt::LeftButton || !isClickable_) {
        return;
    }
    isSelected_ = true;
    if (layer_) {
        layer_->opacity = kPressedOpacity;
        update();
    }
}

void CustomButton::mouseMoveEvent(QMouseEvent* event) {
    // No tracking loop: the press does not follow the pointer.
    event->accept();
}

void CustomButton::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    // A release with no left press before it emits nothing.
    if (event->button() != Qt::LeftButton || !isClickable_ || !isSelected_) {
        return;
    }
    isSelected_ = false;
    if (layer_) {
        layer_->opacity = 1.0;
        update();
    }
    // Emitted here because these overrides bypass QAbstractButton's own press handling; Return
    // clicks go through button.click instead.
    emit clicked(false);
}

}  // namespace dozakit
