/*
 * A text-and-icon button whose title, image and cursor switch between a normal and a hover state,
 * and which shows a focus ring only for focus that did not come from the mouse. Pointer enter and
 * leave, hiding and disabling all go through setIsHovering, which calls updateContent to pick
 * shownTitle_ and shownImage_, push or restore the hover cursor and set the accessible name.
 * paintEvent paints through paintContent and paintFocusRing, which take a rectangle and a radius
 * so other painters can reuse them. fittedTitle keeps the last elided title so repeated paints
 * skip measuring.
 */
#include "ui/HoverButton.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>

#include "dozakit/FocusRing.h"

namespace velt::ui {

namespace {
constexpr qreal kImageTitleGap = 4.0;
constexpr qreal kFocusRingRadius = 4.0;
}  // namespace

// Hover handling is switched on, and Tab is the only way into focus, so a click does not focus the
// button.
HoverButton::HoverButton(QWidget* parent) : QAbstractButton(parent) {
    setAttribute(Qt::WA_Hover, true);
    setFocusPolicy(Qt::TabFocus);
}

HoverButton::~HoverButton() = default;

void HoverButton::setHighlightsByContents(bool on) {
    highlightsByContents_ = on;
    update();
}

void HoverButton::setImagePosition(ImagePosition position) {
    imagePosition_ = position;
    updateGeometry();
    update();
}

// The guard keeps repeated enter events from redoing the content and from pushing the cursor
// again.
void HoverButton::setIsHovering(bool hovering) {
    if (hovering == isHovering_) {
        return;
    }
    isHovering_ = hovering;
    updateContent();
    update();
}

void HoverButton::refresh() {
    updateContent();
    update();
}

void HoverButton::awakeFromNib() {
    // A button the interface file made with only a text and an icon keeps them in both states.
    const ButtonTitle current{text(), std::nullopt, std::nullopt};
    if (!normalTitle) {
        normalTitle = current;
    }
    if (!hoverTitle) {
        hoverTitle = current;
    }
    if (normalImage.isNull()) {
        normalImage = icon();
    }
    if (hoverImage.isNull()) {
        hoverImage = icon();
    }
    // Applies the states just filled in, so the shown title and image match the current hover
    // state.
    refresh();
}

void HoverButton::updateContent() {
    if (isHovering_) {
        shownTitle_ = hoverTitle;
        shownImage_ = hoverImage;
        // Only a cursor set explicitly on the widget is remembered; with none, leaving calls
        // unsetCursor so the inherited cursor returns. cursorPushed_ stops a second push from
        // remembering the hover cursor itself.
        if (hoverCursor && !cursorPushed_) {
            cursorBeforeHover_ =
                testAttribute(Qt::WA_SetCursor) ? std::optional<QCursor>(cursor()) : std::nullopt;
            setCursor(*hoverCursor);
            cursorPushed_ = true;
        }
    } else {
        shownTitle_ = normalTitle;
        shownImage_ = normalImage;
        if (cursorPushed_) {
            if (cursorBeforeHover_) {
                setCursor(*cursorBeforeHover_);
            } else {
                unsetCursor();
            }
            cursorPushed_ = false;
        }
    }
    // The accessible name follows the title being shown, and is empty when there is none.
    setAccessibleName(shownTitle_ ? shownTitle_->text : QString());
}

void HoverButton::setVisible(bool visible) {
    QAbstractButton::setVisible(visible);
    // Hiding clears hover, so the hover title and cursor are not kept while the button is hidden.
    if (!visible) {
        setIsHovering(false);
    }
}

void HoverButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    // A disabled button does not answer the pointer.
    setIsHovering(isEnabled());
}

void HoverButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    setIsHovering(false);
}

void HoverButton::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    // Font and direction both change the measured title and layout, so the size hint must be asked
    // for again.
    if (event->type() == QEvent::LayoutDirectionChange || event->type() == QEvent::FontChange) {
        updateGeometry();
    }
    // Disabling ends hover, matching enterEvent, which never hovers a disabled button.
    if (event->type() == QEvent::EnabledChange && !isEnabled()) {
        setIsHovering(false);
    }
}

void HoverButton::keyPressEvent(QKeyEvent* event) {
    // Space is the button's own; Return and Enter click as well, as in the popover nothing else
    // takes them.
    if (!dozakit::clickOnReturn(*this, *event)) {
        QAbstractButton::keyPressEvent(event);
    }
}

// The ring is for focus the keyboard moved (or code gave); a window's activation or a menu coming
// and going leaves the ring as it was.
void HoverButton::focusInEvent(QFocusEvent* event) {
    QAbstractButton::focusInEvent(event);
    switch (event->reason()) {
        case Qt::ActiveWindowFocusReason:
        case Qt::PopupFocusReason:
            break;
        case Qt::MouseFocusReason:
            keyboardFocus_ = false;
            break;
        // Tab, Backtab, shortcut and other reasons all count as keyboard focus and show the ring.
        default:
            keyboardFocus_ = true;
            break;
    }
    update();
}

void HoverButton::focusOutEvent(QFocusEvent* event) {
    QAbstractButton::focusOutEvent(event);
    // The same two reasons as in focusInEvent leave the flag alone, so the ring comes back with
    // the window or after a menu closes.
    if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason) {
        keyboardFocus_ = false;
    }
    update();
}

void HoverButton::paintFocusRing(QPainter& painter, qreal radius) {
    if (!hasFocus() || !keyboardFocus_) {
        return;
    }
    dozakit::paintFocusRing(painter, rect(), radius, palette());
}

bool HoverButton::showsPressedContent() const {
    return highlightsByContents_ && isDown();
}

// Measures normalTitle when set, so the hover title never resizes the button. Example: image
// leading, text 40 wide, font 15 high, icon 16×16 gives w = 40 + 16 + 4 = 60 and h = 16, so a hint
// of 68×22; with the image above, w = 40 and h = 15 + 16 + 4 = 35, so 48×41.
QSize HoverButton::sizeHint() const {
    const std::optional<ButtonTitle>& title = normalTitle ? normalTitle : shownTitle_;
    const QFontMetricsF metrics(title && title->font ? *title->font : font());
    const qreal textWidth = title && imagePosition_ != ImagePosition::ImageOnly
                                ? metrics.horizontalAdvance(title->text)
                                : 0;
    const QSize image = imagePosition_ == ImagePosition::NoImage ? QSize() : iconSize();
    qreal w = textWidth;
    qreal h = title ? metrics.height() : 0;
    if (imagePosition_ == ImagePosition::ImageAbove) {
        w = std::max<qreal>(w, image.width());
        h += image.height() + kImageTitleGap;
    } else if (imagePosition_ != ImagePosition::NoImage) {
        w += image.width() + (textWidth > 0 ? kImageTitleGap : 0);
        h = std::max<qreal>(h, image.height());
    }
    return QSize(qCeil(w) + 8, qCeil(h) + 6);
}

const HoverButton::FittedTitle& HoverButton::fittedTitle(const QString& text, const QFont& font,
                                                         qreal width) {
    // The cache holds one entry keyed on text, font and width; any change re-elides it, and the
    // returned reference stays valid until such a call.
    if (!fitted_ || fitted_->text != text || fitted_->width != width || fitted_->font != font) {
        const QFontMetricsF metrics(font);
        QString shown = metrics.elidedText(text, Qt::ElideRight, width);
        const qreal advance = metrics.horizontalAdvance(shown);
        fitted_ = FittedTitle{text, font, width, std::move(shown), advance};
    }
    return *fitted_;
}

void HoverButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintContent(painter, rect());
    paintFocusRing(painter, kFocusRingRadius);
}

void HoverButton::paintContent(QPainter& painter, const QRectF& rect) {
    const bool pressed = showsPressedContent();
    // Pressed variants are used only while pressed content is shown and they are set; otherwise
    // the state chosen by updateContent is drawn.
    const std::optional<ButtonTitle>& title = pressed && pressedTitle ? pressedTitle : shownTitle_;
    const QIcon& image = pressed && !pressedImage.isNull() ? pressedImage : shownImage_;
    const bool drawImage = !image.isNull() && imagePosition_ != ImagePosition::NoImage;
    const bool drawTitle =
        title && !title->text.isEmpty() && imagePosition_ != ImagePosition::ImageOnly;
    const QIcon::Mode mode = isEnabled() ? QIcon::Normal : QIcon::Disabled;
    const QSizeF imageSize = drawImage ? QSizeF(iconSize()) : QSizeF();

    // With no title to draw, the image alone is centred in the rectangle.
    if (!drawTitle) {
        if (drawImage) {
            const QRectF target(rect.center() - QPointF(imageSize.width(), imageSize.height()) / 2,
                                imageSize);
            image.paint(&painter, target.toAlignedRect(), Qt::AlignCenter, mode);
        }
        return;
    }

    const QFont font = title->font.value_or(this->font());
    QColor color = title->color.value_or(palette().color(QPalette::ButtonText));
    if (!isEnabled()) {
        color.setAlphaF(color.alphaF() * 0.5);
    }
    const QFontMetricsF metrics(font);
    const bool above = drawImage && imagePosition_ == ImagePosition::ImageAbove;
    // An image beside the title takes its width plus the gap from the width left for eliding; an
    // image above takes none.
    const qreal beside = drawImage && !above ? imageSize.width() + kImageTitleGap : 0;
    const FittedTitle& fitted =
        fittedTitle(title->text, font, std::max<qreal>(0, rect.width() - beside));
    const QString& text = fitted.shown;
    const qreal textWidth = fitted.advance;

    QRectF textRect;
    QRectF imageRect;
    // The image and the line of text are stacked as one block centred vertically; the text spans
    // the full width and drawText centres it.
    if (above) {
        const qreal total = imageSize.height() + kImageTitleGap + metrics.height();
        const qreal top = rect.center().y() - total / 2;
        imageRect = QRectF(QPointF(rect.center().x() - imageSize.width() / 2, top), imageSize);
        textRect = QRectF(rect.left(), top + imageSize.height() + kImageTitleGap, rect.width(),
                          metrics.height());
    } else {
        // The image and the text are centred as one run. Example: rect from 0 to 100, text 40 and
        // icon 16 give beside 20 and total 60, so x starts at 20; a leading image takes 20 to 36
        // and the text 40 to 80.
        const qreal total = textWidth + beside;
        qreal x = rect.center().x() - total / 2;
        // Leading is the left in a left-to-right layout and the right in a right-to-left one.
        const bool imageFirst = drawImage && ((imagePosition_ == ImagePosition::ImageLeading) ==
                                              (layoutDirection() == Qt::LeftToRight));
        if (drawImage && imageFirst) {
            imageRect = QRectF(QPointF(x, rect.center().y() - imageSize.height() / 2), imageSize);
            x += beside;
        }
        textRect = QRectF(x, rect.top(), textWidth, rect.height());
        if (drawImage && !imageFirst) {
            imageRect = QRectF(QPointF(textRect.right() + kImageTitleGap,
                                       rect.center().y() - imageSize.height() / 2),
                               imageSize);
        }
    }
    if (drawImage) {
        image.paint(&painter, imageRect.toAlignedRect(), Qt::AlignCenter, mode);
    }
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine, text);
}

}  // namespace velt::ui
