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
// ComplexLabelView is a plain-text label that assistive technology reads as one value indicator
// with no children.
//
// Main thread only.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QTextLayout>
#include <QWidget>
#include <memory>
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

class ComplexLabelView : public QLabel {
    Q_OBJECT

  public:
    explicit ComplexLabelView(QWidget* parent = nullptr);
};

}  // namespace velt
