/*
 * Lays out, draws and exposes to assistive technology the popover's custom views.
 * StatusMessageView turns styled runs into a QTextLayout capped at a line count, with an elided
 * last line when the text overflows; it caches that layout for the current width and rebuilds it
 * whenever the runs, fonts, width or direction change. The border, header and divider views paint
 * simple fills. fillInBands splits tall fills into short bands. The accessibility part is a
 * factory, installed once, that maps class names to interfaces. Container views report their
 * outlets, flattened past ignored elements, as their children instead of their widget tree.
 */
#include "StatusWindowViews.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QTextOption>
#include <algorithm>
#include <cmath>

#include "StatusWindowArt.h"
#include "ui/StatusWindowStyle.h"

namespace velt {

namespace {

// Text layout of one paragraph; wraps at word boundaries, or anywhere inside a word wider than
// the line (a 10,000-character name without blanks). The paragraph's direction comes from its
// text: an English message stays left to right in a mirrored popover, a Hebrew one reads right
// to left in any; the lines are centred either way.
QTextOption messageOption() {
    // Horizontal centring is the only alignment; vertical centring of the whole block is done in
    // paintEvent.
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(Qt::LayoutDirectionAuto);
    return option;
}

}  // namespace

void fillInBands(QPainter& painter, const QRectF& rect, const QColor& color) {
    // Each band is at most kFillBandRows tall and the last one is clipped to the rect, so a
    // 150-row rect is filled as 64, 64 and 22 rows. An empty or inverted rect fills nothing.
    for (qreal top = rect.top(); top < rect.bottom(); top += kFillBandRows) {
        painter.fillRect(QRectF(rect.left(), top, rect.width(),
                                std::min<qreal>(kFillBandRows, rect.bottom() - top)),
                         color);
    }
}

StatusMessageView::StatusMessageView(QWidget* parent) : QWidget(parent) {
    // Both fonts start from the widget's font, so a view that is never given fonts draws plain and
    // bold versions of it.
    normalFont_ = font();
    strongFont_ = font();
    strongFont_.setBold(true);
    // Ignored horizontally: the view takes whatever width its layout gives and never asks for the
    // width of its text. Its height follows from that width through heightForWidth.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void StatusMessageView::setRuns(std::vector<StatusMessageRun> runs) {
    // Equal runs change nothing, so no relayout, repaint or accessibility event is raised.
    if (runs == runs_) {
        return;
    }
    runs_ = std::move(runs);
    // The layout is rebuilt before updateGeometry so that heightForWidth at the current width
    // already answers from the new cache.
    layout_ = makeLayout(width());
    updateGeometry();
    update();
    // The accessible name is the plain text of the runs, so assistive technology is told it
    // changed.
    QAccessibleEvent event(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

QString StatusMessageView::plainText() const {
    // Run text is joined without separators, and the result is the string that makeLayout lays
    // out. Format offsets in formats() count positions in this same string.
    QString text;
    for (const auto& run : runs_) {
        text += run.text;
    }
    return text;
}

QStringList StatusMessageView::visibleLines() const {
    QStringList lines;
    // Body lines are read back from the layout as substrings of its text. bodyLines can be fewer
    // than the lines created when the last one was given up for the elided line.
    if (layout_.body) {
        const QString text = layout_.body->text();
        for (int i = 0; i < layout_.bodyLines; ++i) {
            const QTextLine line = layout_.body->lineAt(i);
            lines << text.mid(line.textStart(), line.textLength());
        }
    }
    // The elided line is already one string, ellipsis included.
    if (layout_.elidedLine) {
        lines << layout_.elidedLine->text();
    }
    return lines;
}

// Builds a throwaway view with the shared style's fonts at the given width and line cap, then
// returns what it would show: the visible lines joined with no separator, elided tail included. A
// width of zero or less gives an empty string, because makeLayout lays nothing out.
QString StatusMessageView::shownText(const QString& text, int width, int maximumLineCount) {
    StatusMessageView view;
    auto& style = ui::StatusWindowStyle::sharedStyle();
    view.setFonts(style.normalStatusFont(), style.boldStatusFont());
    view.setMaximumLineCount(maximumLineCount);
    view.resize(width, view.height());
    view.setRuns({{text, false}});
    return view.visibleLines().join(QString());
}

void StatusMessageView::setTextColor(const QColor& color) {
    if (color != textColor_) {
        textColor_ = color;
        update();
    }
}

void StatusMessageView::setFonts(const QFont& normal, const QFont& strong) {
    normalFont_ = normal;
    strongFont_ = strong;
    layout_ = makeLayout(width());
    updateGeometry();
    update();
}

void StatusMessageView::setMaximumLineCount(int count) {
    // Clamped so that at least one line is always laid out; zero or a negative count acts as one.
    maximumLineCount_ = std::max(1, count);
    layout_ = makeLayout(width());
    updateGeometry();
    update();
}

// Returns strong-font ranges for the slice [from, from + length) of plainText(), with offsets made
// relative to from. Each run covers [start, runEnd). Only the overlap with the slice is kept, and
// only strong runs get a range. For example, runs "ab" (plain) and "cde" (strong) with from 1 and
// length 3 give one range, start 1, length 2.
QList<QTextLayout::FormatRange> StatusMessageView::formats(int from, int length) const {
    QList<QTextLayout::FormatRange> ranges;
    int start = 0;
    for (const auto& run : runs_) {
        const int runEnd = start + static_cast<int>(run.text.size());
        const int begin = std::max(start, from);
        const int end = std::min(runEnd, from + length);
        if (run.strong && begin < end) {
            QTextLayout::FormatRange range;
            range.start = begin - from;
            range.length = end - begin;
            range.format.setFont(strongFont_);
            ranges << range;
        }
        start = runEnd;
    }
    return ranges;
}

StatusMessageView::Layout StatusMessageView::makeLayout(int width) const {
    Layout result;
    const QString text = plainText();
    // Empty text or no width leaves body and elidedLine null and height 0, which both paintEvent
    // and visibleLines treat as nothing to show.
    if (text.isEmpty() || width <= 0) {
        return result;
    }
    const QTextOption option = messageOption();
    result.body = std::make_unique<QTextLayout>(text, normalFont_);
    result.body->setTextOption(option);
    result.body->setFormats(formats(0, static_cast<int>(text.size())));
    result.body->beginLayout();
    qreal y = 0;
    int lastStart = -1;
    // At most maximumLineCount_ lines are laid out top to bottom at the full width. lastStart
    // keeps where the last one begins, because that is where the elided tail starts.
    for (int i = 0; i < maximumLineCount_; ++i) {
        QTextLine line = result.body->createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        lastStart = line.textStart();
        ++result.bodyLines;
    }
    // One extra line is created only to learn whether text remains after the cap; it is never
    // positioned or counted.
    const bool overflows = result.body->createLine().isValid();
    result.body->endLayout();
    result.height = y;
    if (!overflows) {
        return result;
    }
    // The last line shows the rest of the text elided. Measured with the strong font, the wider
    // of the two, so that the line fits whatever its runs.
    --result.bodyLines;
    const QTextLine last = result.body->lineAt(result.bodyLines);
    y = last.position().y();
    // Everything from the dropped line's start to the end of the text, which can span many more
    // lines, is squeezed into one line.
    const QString rest = text.mid(lastStart);
    const QString elided = QFontMetricsF(strongFont_).elidedText(rest, Qt::ElideRight, width);
    result.elidedLine = std::make_unique<QTextLayout>(elided, normalFont_);
    QTextOption single = option;
    single.setWrapMode(QTextOption::NoWrap);
    result.elidedLine->setTextOption(single);
    result.elidedLine->setFormats(
        formats(lastStart, static_cast<int>(std::max<qsizetype>(0, elided.size() - 1))));
    result.elidedLine->beginLayout();
    QTextLine line = result.elidedLine->createLine();
    line.setLineWidth(width);
    line.setPosition(QPointF(0, y));
    result.elidedLine->endLayout();
    // Total height ends at the bottom of the elided line, not at the dropped body line's height.
    result.height = y + line.height();
    return result;
}

QSize StatusMessageView::sizeHint() const {
    // Before the view has a width, 280 is used so that a height can still be hinted.
    const int width = this->width() > 0 ? this->width() : 280;
    return {width, heightForWidth(width)};
}

QSize StatusMessageView::minimumSizeHint() const {
    // The minimum is one line of the normal font at any width.
    return {0, static_cast<int>(QFontMetricsF(normalFont_).height())};
}

int StatusMessageView::heightForWidth(int width) const {
    // The layout kept for the current width answers the layout's own question without laying
    // the text out again.
    if (width == this->width() && width > 0) {
        // Rounded up so that a fractional line height never clips the last line.
        return static_cast<int>(std::ceil(layout_.height));
    }
    // Any other width costs a full layout that is then thrown away.
    return static_cast<int>(std::ceil(makeLayout(width).height));
}

void StatusMessageView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(textColor_);
    // The text block is centred vertically. The offset is clamped at 0, so text taller than the
    // view starts at its top and is cut at the bottom.
    const qreal top = std::max<qreal>(0, (height() - layout_.height) / 2);
    if (layout_.body) {
        for (int i = 0; i < layout_.bodyLines; ++i) {
            layout_.body->lineAt(i).draw(&painter, QPointF(0, top));
        }
    }
    if (layout_.elidedLine) {
        layout_.elidedLine->draw(&painter, QPointF(0, top));
    }
}

void StatusMessageView::changeEvent(QEvent* event) {
    // A direction or font change rebuilds the layout and the size hint with it; a plain repaint
    // would keep the stale lines.
    if (event->type() == QEvent::LayoutDirectionChange || event->type() == QEvent::FontChange) {
        layout_ = makeLayout(width());
        updateGeometry();
    }
    QWidget::changeEvent(event);
}

void StatusMessageView::resizeEvent(QResizeEvent* event) {
    // The layout is rebuilt for the new width before anything paints. updateGeometry is not called
    // here, because the resize itself came from the geometry.
    layout_ = makeLayout(width());
    QWidget::resizeEvent(event);
}

void ContentWrapperView::setBorder(const QColor& color, qreal width) {
    borderColor_ = color;
    borderWidth_ = width;
    update();
}

void ContentWrapperView::paintEvent(QPaintEvent*) {
    // A zero or negative width, or a default (invalid) colour, draws no border at all.
    if (borderWidth_ <= 0 || !borderColor_.isValid()) {
        return;
    }
    // Four filled edges: a stroked outline goes through the path stroker at every frame.
    QPainter painter(this);
    const QRectF r(rect());
    const qreal w = borderWidth_;
    // The top and bottom edges span the full width. The side edges fill only the rows between
    // them, so no corner pixel is painted twice, which would darken a translucent colour.
    painter.fillRect(QRectF(r.left(), r.top(), r.width(), w), borderColor_);
    painter.fillRect(QRectF(r.left(), r.bottom() - w, r.width(), w), borderColor_);
    // Only the tall side edges go through fillInBands; the top and bottom edges are just
    // borderWidth_ rows tall.
    fillInBands(painter, QRectF(r.left(), r.top() + w, w, r.height() - 2 * w), borderColor_);
    fillInBands(painter, QRectF(r.right() - w, r.top() + w, w, r.height() - 2 * w), borderColor_);
}

ComplexLabelView::ComplexLabelView(QWidget* parent) : QWidget(parent) {}

QString ComplexLabelView::text() const {
    QStringList texts;
    // findChildren searches all descendants, not only direct children. Labels with empty text are
    // left out, so no blank lines appear.
    for (const QLabel* label : findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) {
            texts << label->text();
        }
    }
    return texts.join(QLatin1Char('\n'));
}

CurrentAccountLabel::CurrentAccountLabel(QWidget* parent) : QLabel(parent) {
    // Plain text, so an account name with markup characters is shown as typed and never read as
    // rich text.
    setTextFormat(Qt::PlainText);
}

QString CurrentAccountLabel::accessibleValue() const {
    // Assistive technology gets a spoken phrase instead of an empty value when no account is
    // shown.
    return text().isEmpty() ? statuswindow::localizedText("Not currently signed in") : text();
}

HeaderView::HeaderView(QWidget* parent) : QWidget(parent) {
    // Translucent and not auto-filled, so the popover's background stays visible behind the
    // header.
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
}

void HeaderView::setDarkAppearance(bool dark) {
    if (dark != dark_) {
        dark_ = dark;
        update();
    }
}

void HeaderView::setTitleColorOverride(std::optional<QColor> color) {
    if (color != override_) {
        override_ = std::move(color);
        update();
    }
}

QColor HeaderView::titleColor() const {
    // A set override wins over the appearance colour; the named colour falls back to black when
    // the colour table has no entry.
    if (override_) {
        return *override_;
    }
    return statuswindow::namedColor("status_header_text_color", dark_).value_or(Qt::black);
}

void HeaderView::paintEvent(QPaintEvent*) {
    // Nothing of its own is drawn: the popover's colour shows through. The title's colour is set
    // before it draws, which happens after this view in the same pass.
    if (headerTitle_) {
        const QColor color = titleColor();
        // The palette is written only when the colour differs, so a pass whose colour is already
        // in place touches nothing.
        if (headerTitle_->palette().color(QPalette::WindowText) != color) {
            QPalette palette = headerTitle_->palette();
            palette.setColor(QPalette::WindowText, color);
            headerTitle_->setPalette(palette);
        }
    }
}

DividerView::DividerView(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The 11 rows leave room for two one-row lines drawn around the middle, as pieces() lays them
    // out.
    setFixedHeight(11);
}

QColor DividerView::darkColor() {
    return QColor::fromRgbF(0.75f, 0.75f, 0.75f, 1.0f);
}

QColor DividerView::lightColor() {
    return QColor::fromRgbF(0.95f, 0.95f, 0.95f, 1.0f);
}

std::vector<DividerView::Piece> DividerView::pieces(const QRectF& bounds) {
    // The lines sit at half the height, rounded down. For 11 rows the light line falls on row 5
    // and the dark one on row 6.
    const qreal y = bounds.y() + std::floor(bounds.height() * 0.5);
    // Each side is 30% of the width and the middle takes the remaining 40%. At 200 wide that gives
    // 60, 80 and 60.
    const qreal side = 0.3 * bounds.width();
    const qreal middle = bounds.width() - 2 * side;
    std::vector<Piece> result;
    // Six pieces are made: for each of the two lines, a fade in from transparent, a solid middle
    // and a fade out to transparent.
    for (const auto& [color, lineY] : {std::pair{lightColor(), y}, std::pair{darkColor(), y + 1}}) {
        QColor clear = color;
        clear.setAlphaF(0);
        qreal x = bounds.x();
        result.push_back({QRectF(x, lineY, side, 1.0), clear, color});
        x += side;
        result.push_back({QRectF(x, lineY, middle, 1.0), color, color});
        x += middle;
        result.push_back({QRectF(x, lineY, side, 1.0), color, clear});
    }
    return result;
}

void DividerView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    for (const Piece& piece : pieces(QRectF(rect()))) {
        // A piece whose two colours are equal is a plain fill, so no gradient is built for it.
        if (piece.from == piece.to) {
            painter.fillRect(piece.rect, piece.from);
            continue;
        }
        // The gradient runs left to right across the piece, from its from colour to its to colour.
        QLinearGradient gradient(piece.rect.topLeft(), piece.rect.topRight());
        gradient.setColorAt(0, piece.from);
        gradient.setColorAt(1, piece.to);
        painter.fillRect(piece.rect, gradient);
    }
}

namespace {

bool isIgnored(QAccessibleInterface* element) {
    // Null or invisible elements count as ignored, as do the roles of bare layout containers that
    // have no content of their own.
    if (element == nullptr || element->state().invisible) {
        return true;
    }
    const auto role = element->role();
    return role == QAccessible::Client || role == QAccessible::Pane ||
           role == QAccessible::Grouping || role == QAccessible::Border ||
           role == QAccessible::NoRole;
}

// `element`, or when assistive technology ignores it, its unignored descendants in order.
void appendUnignored(QAccessibleInterface* element, std::vector<QAccessibleInterface*>& out,
                     int depth) {
    // The depth cap of 32 stops a very deep or cyclic tree from recursing without end; anything
    // below it is left out.
    if (element == nullptr || depth > 32) {
        return;
    }
    if (!isIgnored(element)) {
        out.push_back(element);
        return;
    }
    // An invisible element is dropped together with its whole subtree. Only visible ignored
    // containers are searched for descendants.
    if (element->state().invisible) {
        return;
    }
    for (int i = 0; i < element->childCount(); ++i) {
        appendUnignored(element->child(i), out, depth + 1);
    }
}

class ContainerAccessible final : public QAccessibleWidget {
  public:
    explicit ContainerAccessible(AccessibilityContainerView* view)
        : QAccessibleWidget(view, QAccessible::Pane) {}

    // The children are rebuilt from the outlets on every call, so counts and indices always
    // reflect the current visibility and outlets. An index is valid only while the tree does not
    // change between calls.
    int childCount() const override { return static_cast<int>(children().size()); }
    QAccessibleInterface* child(int index) const override {
        const auto all = children();
        // An index out of range yields null instead of failing.
        return index >= 0 && index < static_cast<int>(all.size()) ? all[index] : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto all = children();
        const auto it = std::find(all.begin(), all.end(), child);
        return it == all.end() ? -1 : static_cast<int>(it - all.begin());
    }

  private:
    std::vector<QAccessibleInterface*> children() const {
        std::vector<QAccessibleInterface*> result;
        const auto* view = static_cast<AccessibilityContainerView*>(widget());
        for (const auto& outlet : view->accessibilityOutlets()) {
            // Outlets are QPointers, so a widget that has been destroyed reads as null and is
            // skipped.
            if (outlet) {
                appendUnignored(QAccessible::queryAccessibleInterface(outlet.data()), result, 0);
            }
        }
        return result;
    }
};

class ComplexLabelAccessible final : public QAccessibleWidget {
  public:
    explicit ComplexLabelAccessible(QWidget* group)
        : QAccessibleWidget(group, QAccessible::Indicator) {}
    // The grouped labels are hidden from assistive technology as separate children. The group
    // speaks for them as one indicator whose name and value are all their texts joined by
    // newlines.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override {
        const auto* group = static_cast<ComplexLabelView*>(widget());
        switch (t) {
            case QAccessible::Name:
            case QAccessible::Value:
                return group->text();
            case QAccessible::Description:
                // The description is left empty so the joined text is not read twice.
                return {};
            default:
                return QAccessibleWidget::text(t);
        }
    }
};

class CurrentAccountAccessible final : public QAccessibleWidget {
  public:
    explicit CurrentAccountAccessible(QWidget* label)
        : QAccessibleWidget(label, QAccessible::StaticText) {}
    QString text(QAccessible::Text t) const override {
        const auto* label = static_cast<CurrentAccountLabel*>(widget());
        switch (t) {
            case QAccessible::Name:
                // The name is the raw label text and may be empty; the value carries the "Not
                // currently signed in" fallback.
                return label->text();
            case QAccessible::Value:
                return label->accessibleValue();
            default:
                return QAccessibleWidget::text(t);
        }
    }
};

class StatusMessageAccessible final : public QAccessibleWidget {
  public:
    explicit StatusMessageAccessible(QWidget* view)
        : QAccessibleWidget(view, QAccessible::StaticText) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            // Only the name is replaced, by the runs' joined plain text; the elided form on screen
            // does not affect what is read.
            return static_cast<StatusMessageView*>(widget())->plainText();
        }
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* statusWindowAccessibleFactory(const QString& className, QObject* object) {
    // Qt asks for every object, the web engine's among them, whose classes are built without type
    // information: only the class name is looked at (each named one is a widget) before a call on
    // the object, which the sanitizer's type check would take for a corrupt one.
    if (object == nullptr) {
        // A null object never gets an interface, whatever its class name.
        return nullptr;
    }
    if (className == QLatin1String("StatusWindowRootView") ||
        className == QLatin1String("StatusWindowStandardView") ||
        className == QLatin1String("StatusWindowNoInternetView") ||
        className == QLatin1String("StatusWindowTourView")) {
        // The four layout class names are the AccessibilityContainerView subclasses declared in
        // the header, so the cast matches each of them.
        return new ContainerAccessible(static_cast<AccessibilityContainerView*>(object));
    }
    if (className == QLatin1String("velt::ComplexLabelView")) {
        return new ComplexLabelAccessible(static_cast<QWidget*>(object));
    }
    if (className == QLatin1String("velt::CurrentAccountLabel")) {
        return new CurrentAccountAccessible(static_cast<QWidget*>(object));
    }
    if (className == QLatin1String("velt::StatusMessageView")) {
        return new StatusMessageAccessible(static_cast<QWidget*>(object));
    }
    // Any other class falls through to Qt's own interfaces.
    return nullptr;
}

}  // namespace

void installStatusWindowAccessibility() {
    // The function-local static runs its initializer exactly once, so repeated calls never install
    // the factory twice.
    static const bool installed = [] {
        QAccessible::installFactory(statusWindowAccessibleFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace velt

void StatusWindowNoInternetView::paintEvent(QPaintEvent* event) {
    if (statusMessage2_) {
        // The text is branded and localized anew on every pass and written only when it differs
        // from what the label holds.
        const QString text =
            velt::statuswindow::brandedText("Connect to a network\nto use [product]");
        if (statusMessage2_->text() != text) {
            statusMessage2_->setText(text);
        }
    }
    // Painting then continues as the base view's would.
    velt::AccessibilityContainerView::paintEvent(event);
}
