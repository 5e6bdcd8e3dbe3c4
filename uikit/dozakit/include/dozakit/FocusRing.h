#pragma once
// What the application's own buttons share for the keyboard: Return as a click, and the ring that
// shows the focus the keyboard gave.
//
// Main thread only.

#include <QColor>
#include <QRectF>

class QAbstractButton;
class QKeyEvent;
class QPainter;
class QPalette;

namespace dozakit {

// Return or Enter (the keypad's too), without other modifiers and not repeated, clicks `button`
// and is accepted; true when it did. Space stays the button's own.
bool clickOnReturn(QAbstractButton& button, QKeyEvent& event);

// The focus ring: a 2-pixel line in `palette`'s highlight colour inside `bounds`, its corners
// rounded by `radius`, edged on both sides by a 1-pixel halo in white or black, whichever stands
// out more from the highlight, so that the ring shows on any background (a highlight-blue one
// included).
void paintFocusRing(QPainter& painter, const QRectF& bounds, qreal radius, const QPalette& palette);

// The halo's colour for `highlight`.
QColor focusRingHalo(const QColor& highlight);

}  // namespace dozakit
