#pragma once
// Views of the status popover that show text from the service or the user.
//
// StatusMessageView draws the status message from the runs of the template engine (normal or
// strong), never from markup: no text it is given is read as HTML. It wraps at word boundaries,
// centres its lines, shows at most maximumLineCount() lines and elides the last one. Each
// paragraph reads in the direction of its own text (Hebrew right to left, English left to right,
// whatever the popover's layout direction). Assistive technology reads it as static text whose name
// is the whole message.
//
// ComplexLabelView groups labels (and images) that assistive technology reads as one value
// indicator with no children: its name and value are its labels' texts, in order, joined by a
// line feed.
//
// CurrentAccountLabel is a plain-text label for the signed-in account; assistive technology reads
// its text as its value, or "Not currently signed in" (looked up) when the text is empty.
//
// HeaderView is a transparent bar whose title (headerTitle) is drawn in the named colour
// "status_header_text_color" of the appearance, or in the colour the owner sets over it.
//
// DividerView draws a two-tone horizontal rule, 1 point light over 1 point dark, at the middle
// of its height, fading in over the first 30 % of its width and out over the last 30 %.
//
// Main thread only.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QTextLayout>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

namespace velt {

struct StatusMessageRun {
    QString text;
    bool strong = false;
    bool operator==(const StatusMessageRun&) const = default;
};

class StatusMessageView : public QWidget {
    Q_OBJECT

  public:
    explicit StatusMessageView(QWidget* parent = nullptr);

    void setRuns(std::vector<StatusMessageRun> runs);
    const std::vector<StatusMessageRun>& runs() const { return runs_; }
    // The runs' texts joined.
    QString plainText() const;
    // The lines as laid out for the current width (elided last line included).
    QStringList visibleLines() const;
    // `text` as a message of `width` pixels in the popover's status fonts shows it: at most
    // `maximumLineCount` lines, the last one elided when the text needs more; the lines joined
    // again (so a text that fits comes back unchanged).
    static QString shownText(const QString& text, int width, int maximumLineCount = 4);

    void setTextColor(const QColor& color);
    void setFonts(const QFont& normal, const QFont& strong);
    int maximumLineCount() const { return maximumLineCount_; }
    void setMaximumLineCount(int count);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    // Lays the text out for `width`: the full layout's first lines, then (when the text does not
    // fit in maximumLineCount() lines) the last line elided in a layout of its own.
    struct Layout {
        std::unique_ptr<QTextLayout> body;
        int bodyLines = 0;
        std::unique_ptr<QTextLayout> elidedLine;
        qreal height = 0;
    };
    Layout makeLayout(int width) const;
    QList<QTextLayout::FormatRange> formats(int from, int length) const;

    std::vector<StatusMessageRun> runs_;
    QColor textColor_ = Qt::white;
    QFont normalFont_;
    QFont strongFont_;
    int maximumLineCount_ = 4;
    Layout layout_;
};

class ComplexLabelView : public QWidget {
    Q_OBJECT

  public:
    explicit ComplexLabelView(QWidget* parent = nullptr);
    // The texts of the labels inside, in widget order, joined by a line feed (empty ones left
    // out).
    QString text() const;
};

class CurrentAccountLabel : public QLabel {
    Q_OBJECT

  public:
    explicit CurrentAccountLabel(QWidget* parent = nullptr);
    // What assistive technology reads as the label's value.
    QString accessibleValue() const;
};

class HeaderView : public QWidget {
    Q_OBJECT

  public:
    explicit HeaderView(QWidget* parent = nullptr);
    QLabel* headerTitle() const { return headerTitle_; }
    void setHeaderTitle(QLabel* title) { headerTitle_ = title; }
    void setDarkAppearance(bool dark);
    // nullopt: the named header text colour.
    void setTitleColorOverride(std::optional<QColor> color);
    // The colour the title is drawn in now.
    QColor titleColor() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QPointer<QLabel> headerTitle_;
    bool dark_ = false;
    std::optional<QColor> override_;
};

class DividerView : public QWidget {
    Q_OBJECT

  public:
    explicit DividerView(QWidget* parent = nullptr);
    static QColor darkColor();
    static QColor lightColor();
    // One piece of a line: a rectangle filled from `from` (at its left edge) to `to`.
    struct Piece {
        QRectF rect;
        QColor from;
        QColor to;
        bool operator==(const Piece&) const = default;
    };
    // The six pieces drawn in `bounds`: the light line's fade-in, middle and fade-out, then the
    // dark line's.
    static std::vector<Piece> pieces(const QRectF& bounds);
    QSize sizeHint() const override { return {200, 11}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// Installs, once per process, the accessibility factory of the popover's views (the popover
// controller does so when it is made).
void installStatusWindowAccessibility();

}  // namespace velt
