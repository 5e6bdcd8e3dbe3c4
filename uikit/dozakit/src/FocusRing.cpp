/*
 * Keyboard focus helpers for buttons: clickOnReturn turns an unmodified Return or Enter press into
 * a click, and paintFocusRing draws a ring in the palette's active highlight colour over a halo
 * that focusRingHalo picks for contrast.
 */
#include "dozakit/FocusRing.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QPainter>
#include <QPalette>
#include <cmath>

namespace dozakit {

namespace {
constexpr qreal kRingWidth = 2.0;
constexpr qreal kHaloWidth = 1.0;

// Relative luminance (sRGB), as contrast ratios use it.
double luminance(const QColor& colour) {
    // c is a channel from 0 to 1.
    const auto channel = [](double c) {
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
           0.0722 * channel(colour.blueF());
}
}  // namespace

bool clickOnReturn(QAbstractButton& button, QKeyEvent& event) {
    const bool enter = event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter;
    // Auto-repeat and any modifier except the keypad one are left to the caller; keypad Enter
    // carries the keypad modifier.
    if (!enter || event.isAutoRepeat() ||
        (event.modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
        return false;
    }
    event.accept();
    button.click();
    return true;
}

QColor focusRingHalo(const QColor& highlight) {
    const double l = luminance(highlight);
    // Contrast of the highlight against white (luminance 1) and black (0); e.g. l = 0.2 gives 4.2
    // against 5.0, so the halo is black.
    const double againstWhite = 1.05 / (l + 0.05);
    const double againstBlack = (l + 0.05) / 0.05;
    return againstWhite >= againstBlack ? QColor(Qt::white) : QColor(Qt::black);
}

void paintFocusRing(QPainter& painter, const QRectF& bounds, qreal radius,
                    const QPalette& palette) {
    const QColor highlight = palette.color(QPalette::Active, QPalette::Highlight);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Full opacity, so a pressed button's dimmed layer does not fade the ring.
    painter.setOpacity(1.0);
    painter.setBrush(Qt::NoBrush);
    // The halo under the ring, one pixel wider on each side.
    const qreal haloInset = (kRingWidth + 2 * kHaloWidth) / 2;
    painter.setPen(QPen(focusRingHalo(highlight), kRingWidth + 2 * kHaloWidth));
    painter.drawRoundedRect(bounds.adjusted(haloInset, haloInset, -haloInset, -haloInset), radius,
                            radius);
    painter.setPen(QPen(highlight, kRingWidth));
    painter.drawRoundedRect(bounds.adjusted(haloInset, haloInset, -haloInset, -haloInset), radius,
                            radius);
    painter.restore();
}

}  // namespace dozakit
