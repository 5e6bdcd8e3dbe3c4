/*
 * A small filled circle in an optional colour, hidden from assistive technology. The first
 * construction installs, once per process, an accessibility factory that gives this class an
 * interface with no role, no children and the invisible flag set; with no colour, nothing is
 * painted.
 */
#include "ui/ColoredCircleView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>

namespace velt::ui {

namespace {

// The dot is decoration: no role and no children for assistive technology.
class IgnoredDotAccessible final : public QAccessibleWidget {
  public:
    explicit IgnoredDotAccessible(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::NoRole) {}
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.invisible = true;
        return s;
    }
};

// Answers only for this class's name and for widget objects; any other object gets nullptr, so Qt
// keeps looking in its other factories.
QAccessibleInterface* dotFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("velt::ui::ColoredCircleView") && object->isWidgetType()) {
        return new IgnoredDotAccessible(static_cast<QWidget*>(object));
    }
    return nullptr;
}

}  // namespace

ColoredCircleView::ColoredCircleView(QWidget* parent) : QWidget(parent) {
    // The static local runs the lambda on the first construction only, so later instances do not
    // install the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(dotFactory);
        return true;
    }();
    (void)installed;
}

ColoredCircleView::~ColoredCircleView() = default;

void ColoredCircleView::setColor(const std::optional<QColor>& color) {
    if (color == color_) {
        return;
    }
    color_ = color;
    update();
}

// Without a colour the view stays transparent, and the dot fills the whole rectangle, so a
// non-square widget draws an ellipse.
void ColoredCircleView::paintEvent(QPaintEvent*) {
    if (!color_) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(*color_);
    painter.drawEllipse(QRectF(rect()));
}

}  // namespace velt::ui
