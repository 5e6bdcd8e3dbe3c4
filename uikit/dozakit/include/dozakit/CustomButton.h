#pragma once
// A flat button drawn from a few colours: background, border, corner radius and a centred title,
// with an optional hover background and a pressed look at 0.7 opacity.
//
// The properties can be set from an interface file (Qt Designer) or from code. Set-up
// (awakeFromNib or prepareForInterfaceBuilder, whichever comes first; at most once) reads the
// corner radius, border width, font size and boldness once: setting them later changes nothing
// seen. textColor, borderColor, backgroundColor and buttonText apply at once, before and after
// set-up. Before set-up the button has no drawn layer: it shows its title only, without
// attributes, and does not react to the pointer.
//
// Pointer: pressing (when isClickable) dims the button to 0.7; releasing restores it and emits
// clicked() wherever the pointer is then. There is no tracking loop: the press does not follow the
// pointer out of the button. Hovering swaps in hoverColor when one is set. Cursor: pointing hand.
// Keyboard activation (Space, and Return) emits clicked() as any button does; while it has the
// focus from the keyboard (Tab), a 2-pixel ring in the palette's highlight colour shows inside its
// edge.
//
// Threading: main thread only.

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QString>
#include <optional>

namespace dozakit {

class CustomButton : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(double cornerRadius READ cornerRadius WRITE setCornerRadius)
    Q_PROPERTY(int fontSize READ fontSize WRITE setFontSize)
    Q_PROPERTY(double borderWidth READ borderWidth WRITE setBorderWidth)
    Q_PROPERTY(bool shouldBoldText READ shouldBoldText WRITE setShouldBoldText)
    Q_PROPERTY(QColor textColor READ textColor WRITE setTextColor)
    Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor)
    Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColor)
    Q_PROPERTY(QColor hoverColor READ hoverColorOrInvalid WRITE setHoverColor)
    Q_PROPERTY(QString buttonText READ buttonText WRITE setButtonText)

  public:
    // The attributes of the title, empty until set-up.
    struct TextAttributes {
        std::optional<Qt::Alignment> alignment;
        std::optional<QColor> foregroundColor;
        std::optional<QFont> font;
        bool empty() const { return !alignment && !foregroundColor && !font; }
    };
    // What the drawn layer shows; nullopt before set-up.
    struct Layer {
        QColor backgroundColor;
        double cornerRadius = 0.0;
        QColor borderColor;
        double borderWidth = 0.0;
        double opacity = 1.0;
    };

    explicit CustomButton(QWidget* parent = nullptr);
    ~CustomButton() override;

    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius) { cornerRadius_ = radius; }
    int fontSize() const { return fontSize_; }
    void setFontSize(int points) { fontSize_ = points; }
    double borderWidth() const { return borderWidth_; }
    void setBorderWidth(double width) { borderWidth_ = width; }
    bool shouldBoldText() const { return shouldBoldText_; }
    void setShouldBoldText(bool bold) { shouldBoldText_ = bold; }

    QColor textColor() const { return textColor_; }
    void setTextColor(const QColor& color);
    QColor borderColor() const { return borderColor_; }
    void setBorderColor(const QColor& color);
    QColor backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const QColor& color);
    const std::optional<QColor>& hoverColor() const { return hoverColor_; }
    // An invalid colour clears it.
    void setHoverColor(const QColor& color);
    QString buttonText() const { return buttonText_; }
    void setButtonText(const QString& text);
    bool isClickable() const { return isClickable_; }
    void setIsClickable(bool clickable) { isClickable_ = clickable; }

    // Set-up, from the interface file's owner after loading, or from code.
    void awakeFromNib();
    void prepareForInterfaceBuilder();

    bool isSetup() const { return isSetup_; }
    bool isSelected() const { return isSelected_; }
    const TextAttributes& textAttributes() const { return textAttributes_; }
    const std::optional<Layer>& layer() const { return layer_; }
    bool isHovered() const { return hovered_; }

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    QColor hoverColorOrInvalid() const { return hoverColor_.value_or(QColor()); }
    void setUp();
    void rebuildTitle();
    void pointerInside(bool inside);

    double cornerRadius_ = 0.0;
    int fontSize_ = 13;
    double borderWidth_ = 1.5;
    bool shouldBoldText_ = false;
    QColor textColor_ = Qt::white;
    QColor borderColor_ = Qt::transparent;
    QColor backgroundColor_ = Qt::transparent;
    std::optional<QColor> hoverColor_;
    QString buttonText_;
    bool isClickable_ = true;
    bool isSetup_ = false;
    bool isSelected_ = false;
    TextAttributes textAttributes_;
    std::optional<Layer> layer_;
    bool tracking_ = false;
    // The focus came from the keyboard: the ring shows.
    bool keyboardFocus_ = false;
    bool hovered_ = false;
};

}  // namespace dozakit
