#include "ui/SolidColorView.h"

#include <QEasingCurve>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <chrono>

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

void SolidColorView::storeColor(const std::optional<QColor>& color) {
    if (color == color_) {
        return;
    }
    color_ = color;
    update();
}

void SolidColorView::setAnimatedColor(const std::optional<QColor>& color) {
    if (!color_ || !color) {
        setColor(color);
        return;
    }
    auto& loop = plat::RunLoop::main();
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
    if (cornerRadius_ > 0) {
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(rect(), cornerRadius_, cornerRadius_);
        painter.setClipPath(clip);
    }
    painter.fillRect(event->rect(), *color_);
}

}  // namespace velt::ui
