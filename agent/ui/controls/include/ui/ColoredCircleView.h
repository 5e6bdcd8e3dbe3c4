#pragma once
// A coloured dot: an oval inscribed in the view, filled with its colour (nothing drawn without
// one). Accessibility ignores it: it reports no role and no children.
//
// Threading: main thread only.

#include <QColor>
#include <QWidget>
#include <optional>

namespace velt::ui {

class ColoredCircleView : public QWidget {
    Q_OBJECT

  public:
    explicit ColoredCircleView(QWidget* parent = nullptr);
    ~ColoredCircleView() override;

    const std::optional<QColor>& color() const { return color_; }
    // Stores a different colour and repaints; the same colour again does nothing. Bindable.
    void setColor(const std::optional<QColor>& color);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::optional<QColor> color_;
};

}  // namespace velt::ui
