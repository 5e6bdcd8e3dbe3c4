#pragma once
// A filled, rounded button painted from a set of six colours: a fill and a border for each of the
// normal, hovering and pressed states. Pressed lasts exactly while the mouse is held down on the
// button (and wins over hovering); a colour that is not set is not drawn, so a set without fills
// draws outlines only, and a button without a set draws only its title and image. A disabled
// button is drawn at half opacity and is never pressed.
//
// Threading: main thread only.

#include <QColor>
#include <QPainterPath>
#include <optional>

#include "ui/HoverButton.h"

namespace velt::ui {

struct ActionButtonColors {
    std::optional<QColor> borderColorNormal;
    std::optional<QColor> borderColorHover;
    std::optional<QColor> borderColorPressed;
    std::optional<QColor> fillColorNormal;
    std::optional<QColor> fillColorHover;
    std::optional<QColor> fillColorPressed;
    bool operator==(const ActionButtonColors&) const = default;
};

class ActionButton : public HoverButton {
    Q_OBJECT

  public:
    // The line width of the outline when pathStroke is 0.
    static constexpr double kDefaultLineWidth = 1.0;

    explicit ActionButton(QWidget* parent = nullptr);
    ~ActionButton() override;

    // The outline for `frame`: a rounded rectangle over the whole frame with cornerRadius.
    QPainterPath bezelPathWithFrame(const QRectF& frame) const;
    // The outline's line width: pathStroke, or kDefaultLineWidth when that is 0.
    double lineWidth() const;

    // Stores the set (nullopt: none) and repaints. Bindable.
    void setColors(const std::optional<ActionButtonColors>& colors);
    const std::optional<ActionButtonColors>& colors() const { return colors_; }
    // Repaints only when the value changes.
    void setIsPressed(bool pressed);
    bool isPressed() const { return isPressed_; }
    void setCornerRadius(double radius);
    double cornerRadius() const { return cornerRadius_; }
    void setPathStroke(double width);
    double pathStroke() const { return pathStroke_; }

    // The fill and border drawn in the current state (nullopt: not drawn).
    struct BezelColors {
        std::optional<QColor> fill;
        std::optional<QColor> border;
    };
    BezelColors currentBezelColors() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool showsPressedContent() const override;

  private:
    bool isPressed_ = false;
    double cornerRadius_ = 0.0;
    double pathStroke_ = 0.0;
    std::optional<ActionButtonColors> colors_;
};

}  // namespace velt::ui
