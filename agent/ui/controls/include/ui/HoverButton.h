#pragma once
// A flat button whose title, image and cursor change while the pointer is over it.
//
// Content: a title (text in a font and colour) and an image for each of the normal and hovering
// states, and a pressed title and image shown while the button is held down when
// highlightsByContents is on. refresh() re-applies the content for the current state; callers call
// it after changing titles, images or the cursor. awakeFromNib() (after an interface file made the
// button with only a text and an icon) gives both states that text and icon.
//
// Hovering follows the pointer entering and leaving; hiding or disabling the button ends it, and a
// disabled button does not start it. While hovering the
// hover cursor (when set) is the button's cursor; leaving restores the previous one.
//
// From the keyboard: Tab reaches it (never a click), a ring in the palette's highlight colour
// shows while it has the focus the keyboard gave it, and Space or Return clicks it.
//
// Titles are plain text (never rich text) and elide at the end (mirrored right to left) when the
// button is too narrow.
//
// Threading: main thread only.

#include <QAbstractButton>
#include <QColor>
#include <QCursor>
#include <QFont>
#include <QIcon>
#include <QString>
#include <optional>

namespace velt::ui {

// A title: text with the font and colour to draw it in (the widget's own when not given).
struct ButtonTitle {
    QString text;
    std::optional<QFont> font;
    std::optional<QColor> color;
    bool operator==(const ButtonTitle&) const = default;
};

class HoverButton : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(bool isHovering READ isHovering WRITE setIsHovering)

  public:
    // Where the image sits beside the title; leading and trailing follow the layout direction.
    enum class ImagePosition { ImageOnly, NoImage, ImageLeading, ImageTrailing, ImageAbove };

    explicit HoverButton(QWidget* parent = nullptr);
    ~HoverButton() override;

    std::optional<ButtonTitle> normalTitle;
    std::optional<ButtonTitle> hoverTitle;
    std::optional<ButtonTitle> pressedTitle;
    QIcon normalImage;
    QIcon hoverImage;
    QIcon pressedImage;
    std::optional<QCursor> hoverCursor;

    // The pressed title and image show while held down (cell mask "contents").
    void setHighlightsByContents(bool on);
    bool highlightsByContents() const { return highlightsByContents_; }
    void setImagePosition(ImagePosition position);
    ImagePosition imagePosition() const { return imagePosition_; }

    bool isHovering() const { return isHovering_; }
    // Does nothing when unchanged; otherwise updates the content and repaints.
    void setIsHovering(bool hovering);
    void refresh();
    void awakeFromNib();

    // What is shown now (after refresh): the title and image for the state.
    const std::optional<ButtonTitle>& shownTitle() const { return shownTitle_; }
    const QIcon& shownImage() const { return shownImage_; }

    void setVisible(bool visible) override;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    // While the button has the focus: the focus ring, a 2-pixel line in the highlight colour
    // inside the widget's edge, its corners rounded by `radius`.
    void paintFocusRing(QPainter& painter, qreal radius);
    // Draws the title and image for the state into `rect`.
    void paintContent(QPainter& painter, const QRectF& rect);
    // Whether the pressed contents show now.
    virtual bool showsPressedContent() const;

  private:
    // The title's text as drawn in `width` (elided when longer) and its advance.
    struct FittedTitle {
        QString text;
        QFont font;
        qreal width = 0;
        QString shown;
        qreal advance = 0;
    };
    void updateContent();
    // Measured again only when the text, the font or the width differs from the last paint's:
    // each measurement shapes the text, which was most of a paint.
    const FittedTitle& fittedTitle(const QString& text, const QFont& font, qreal width);

    bool isHovering_ = false;
    bool highlightsByContents_ = false;
    bool cursorPushed_ = false;
    // The focus came from the keyboard (or code): the ring shows while it lasts.
    bool keyboardFocus_ = false;
    std::optional<QCursor> cursorBeforeHover_;
    ImagePosition imagePosition_ = ImagePosition::ImageLeading;
    std::optional<ButtonTitle> shownTitle_;
    QIcon shownImage_;
    std::optional<FittedTitle> fitted_;
};

}  // namespace velt::ui
