#pragma once
// A view filled with one colour, optionally with rounded corners, whose colour can fade.
//
// setColor() changes the colour at once. setAnimatedColor() is the bindable form: the first
// colour the view gets shows at once; later ones fade from the current colour over 0.25 s with an
// ease-in-ease-out curve. The fade runs on a timer of the platform's main run loop in the common
// modes (so on its clock: tests advance a manual clock), about 60 steps a second, and only while a
// fade is under way; a new colour during a fade starts a new fade from the colour shown then.
// animatedColor() has no value of its own and always reads as none.
//
// With no colour the view paints nothing (clear). Threading: main thread only.

#include <QColor>
#include <QWidget>
#include <memory>
#include <optional>

#include "plat/clock.h"

namespace plat {
class Timer;
}

namespace velt::ui {

class SolidColorView : public QWidget {
    Q_OBJECT

  public:
    static constexpr double kFadeSeconds = 0.25;

    explicit SolidColorView(QWidget* parent = nullptr);
    ~SolidColorView() override;

    const std::optional<QColor>& color() const { return color_; }
    // Stores a different colour and repaints; the same colour again does nothing. Stops a fade.
    void setColor(const std::optional<QColor>& color);

    std::optional<QColor> animatedColor() const { return std::nullopt; }
    void setAnimatedColor(const std::optional<QColor>& color);
    // True while a fade runs.
    bool isFading() const { return fadeTimer_ != nullptr; }

    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void step();
    void storeColor(const std::optional<QColor>& color);

    std::optional<QColor> color_;
    double cornerRadius_ = 0.0;
    QColor fadeFrom_;
    QColor fadeTo_;
    plat::TimePoint fadeStart_{};
    std::unique_ptr<plat::Timer> fadeTimer_;
};

}  // namespace velt::ui
