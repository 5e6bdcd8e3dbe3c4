/*
 * A view filled with an optional colour, optionally with rounded corners, that can fade between
 * colours. setAnimatedColor records both ends and a start time and runs a timer on the main run
 * loop about sixty times a second; each step eases elapsed time over kFadeSeconds and stores the
 * blended colour, until the end colour is stored and the timer dropped. setColor drops the timer,
 * so a direct set ends any fade. Painting fills only the dirty area and clips only the corner
 * squares.
 */
#include "ui/SolidColorView.h"

#include <QEasingCurve>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <chrono>
#include <cmath>

#include "plat/run_loop.h"

namespace velt::ui {

namespace {

constexpr auto kFrameInterval = std::chrono::microseconds(16'667);

// Ease in, ease out: the cubic Bézier through (0.42, 0) and (0.58, 1).
const QEasingCurve& easeInEaseOut() {
    static const QEasingCurve curve = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
        return c;
    }();
    return curve;
}

// Blends each RGB component and alpha in floating point: t 0 gives from, t 1 gives to, and alpha 0
// to 1 at t 0.5 gives 0.5.
QColor mix(const QColor& from, const QColor& to, double t) {
    const auto lerp = [t](float a, float b) { return a + (b - a) * static_cast<float>(t); };
    const QColor a = from.toRgb();
    const QColor b = to.toRgb();
    return QColor::fromRgbF(lerp(a.redF(), b.redF()), lerp(a.greenF(), b.greenF()),
                            lerp(a.blueF(), b.blueF()), lerp(a.alphaF(), b.alphaF()));
}

}  // namespace

SolidColorView::SolidColorView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

SolidColorView::~SolidColorView() = default;

void SolidColorView::setColor(const std::optional<QColor>& color) {
    fadeTimer_.reset();
    storeColor(color);
}

// Fade steps call this directly, so they store colours without ending their own timer.
void SolidColorView::storeColor(const std::optional<QColor>& color) {
    if (color == color_) {
        return;
    }
    color_ = color;
    update();
}

void SolidColorView::setAnimatedColor(const std::optional<QColor>& color) {
    // With no colour at either end there is nothing to blend, so the colour changes at once.
    if (!color_ || !color) {
        setColor(color);
        return;
    }
    auto& loop = plat::RunLoop::main();
    // A fade started mid-fade begins from the colour shown now, and the new timer takes the old
    // one's place.
    fadeFrom_ = *color_;
    fadeTo_ = *color;
    fadeStart_ = loop.clock()->now();
    fadeTimer_ = loop.addTimer(
        kFrameInterval, kFrameInterval, [this](plat::Timer&) { step(); },
        plat::kCommonRunLoopModes);
}

void SolidColorView::step() {
    const auto elapsed = plat::RunLoop::main().clock()->now() - fadeStart_;
    const double progress =
        std::chrono::duration<double>(elapsed).count() / SolidColorView::kFadeSeconds;
    // Progress is measured from the clock, not from a count of ticks, so late timer firings do not
    // lengthen the fade.
    if (progress >= 1.0) {
        // Ends exactly on the colour asked for, then no timer runs.
        fadeTimer_.reset();
        storeColor(fadeTo_);
        return;
    }
    storeColor(mix(fadeFrom_, fadeTo_, easeInEaseOut().valueForProgress(progress)));
}

void SolidColorView::setCornerRadius(double radius) {
    cornerRadius_ = radius;
    update();
}

void SolidColorView::paintEvent(QPaintEvent* event) {
    if (!color_ || color_->alpha() == 0) {
        return;
    }
    QPainter painter(this);
    const QRect dirty = event->rect();
    // Square corners need no clipping: only the dirty area is filled.
    if (cornerRadius_ <= 0) {
        painter.fillRect(dirty, *color_);
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect r = rect();
    const int corner = static_cast<int>(std::ceil(cornerRadius_));
    // Only the corners' squares need the rounded clip; clipping the whole view to the rounded
    // rectangle made every frame rasterize its outline down both sides. Each corner is clipped to
    // a small rounded rectangle in that corner, whose arc is the large one's, so the pixels are
    // the same.
    const int box = 2 * corner + 2;
    // A view too small for separate corner boxes is clipped to the whole rounded rectangle.
    if (r.width() < box || r.height() < box) {
        QPainterPath clip;
        clip.addRoundedRect(r, cornerRadius_, cornerRadius_);
        painter.setClipPath(clip);
        painter.fillRect(dirty, *color_);
        return;
    }
    // Three rectangles cover everything but the corner squares. Example: 100×40 with radius 6
    // gives corner 6: a full-width band for rows 6 to 33, and top and bottom strips from column 6
    // to 93, each 6 rows high.
    for (const QRect& band :
         {QRect(r.left(), r.top() + corner, r.width(), r.height() - 2 * corner),
          QRect(r.left() + corner, r.top(), r.width() - 2 * corner, corner),
          QRect(r.left() + corner, r.bottom() - corner + 1, r.width() - 2 * corner, corner)}) {
        if (const QRect part = band & dirty; !part.isEmpty()) {
            painter.fillRect(part, *color_);
        }
    }
    const int right = r.right() + 1;
    const int bottom = r.bottom() + 1;
    for (const QPoint& at : {QPoint(r.left(), r.top()), QPoint(right - box, r.top()),
                             QPoint(r.left(), bottom - box), QPoint(right - box, bottom - box)}) {
        // Each corner square is corner×corner, clipped by a box×box rounded rectangle placed in
        // that corner. Example: width 100 and box 14 put the top-right box at x 86 and its square
        // at x 94 to 99.
        const QRect square(at.x() == r.left() ? r.left() : right - corner,
                           at.y() == r.top() ? r.top() : bottom - corner, corner, corner);
        const QRect part = square & dirty;
        if (part.isEmpty()) {
            continue;
        }
        QPainterPath clip;
        clip.addRoundedRect(QRect(at, QSize(box, box)), cornerRadius_, cornerRadius_);
        painter.save();
        painter.setClipPath(clip);
        painter.fillRect(part, *color_);
        painter.restore();
    }
}

}  // namespace velt::ui
