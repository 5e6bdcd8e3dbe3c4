#pragma once
// A line of text that acts as a link: a click sends clicked() at once (the text is never edited or
// selected), the cursor is the pointing hand, and the text is plain text whatever it holds.
//
// Colour: the application's named colour "primaryText" for the current appearance (white when the
// application has none), applied when made and again whenever the dark appearance changes. A link
// made with setLink() shows in its own colour and font instead.
//
// Threading: main thread only.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <optional>

namespace dozakit {

class ClickableTextField : public QLabel {
    Q_OBJECT

  public:
    struct Link {
        QString url;
        QColor color;
        QFont font;
    };

    explicit ClickableTextField(QWidget* parent = nullptr);
    ~ClickableTextField() override;

    // Turns the whole current text into a link to `url` shown in `color` and `font`.
    void setLink(const Link& link);
    const std::optional<Link>& link() const { return link_; }

    // The colour the text has without a link.
    QColor textColor() const { return textColor_; }

  public slots:
    // Re-reads "primaryText" for the current appearance.
    void modeDidChange();

  signals:
    void clicked();

  protected:
    void mousePressEvent(QMouseEvent* event) override;

  private:
    void applyColors();

    QColor textColor_ = Qt::white;
    std::optional<Link> link_;
};

}  // namespace dozakit
