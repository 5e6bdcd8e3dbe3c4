#pragma once
// The popover's views that its layout files name: the container views that present a fixed list
// of their parts to assistive technology, and the view that draws the status message from the
// template engine's runs.
//
// Main thread only.

#include <QColor>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <vector>

#include "statuswindow/StatusWindowViews.h"
#include "ui/ActionButton.h"
#include "ui/HoverButton.h"
#include "ui/SolidColorView.h"

class QPainter;

namespace velt {

// A view whose accessible children are its outlets in a fixed order, not its widget tree. An
// outlet that assistive technology ignores (hidden, or a bare layout container without a role of
// its own) is replaced by its accessible descendants in turn.
class AccessibilityContainerView : public QWidget {
  public:
    explicit AccessibilityContainerView(QWidget* parent = nullptr) : QWidget(parent) {}
    void setAccessibilityOutlets(std::vector<QPointer<QWidget>> outlets) {
        outlets_ = std::move(outlets);
    }
    const std::vector<QPointer<QWidget>>& accessibilityOutlets() const { return outlets_; }

  private:
    std::vector<QPointer<QWidget>> outlets_;
};

// Rows of one band of fillInBands().
inline constexpr int kFillBandRows = 64;

// Fills `rect` with `color` as QPainter::fillRect does, in bands of at most kFillBandRows rows.
// Qt's raster engine hands a translucent fill of about 100 rows or more to its thread pool, in
// pieces, and waits for them: for a thin edge the threads' wake-up (or their start, once idle
// ones have ended) costs far more than the pixels, and it held back the popover's first frame.
void fillInBands(QPainter& painter, const QRectF& rect, const QColor& color);

// The container the active content is pinned into, drawn with a thin border around it.
class ContentWrapperView : public QWidget {
  public:
    explicit ContentWrapperView(QWidget* parent = nullptr) : QWidget(parent) {}
    void setBorder(const QColor& color, qreal width);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor borderColor_;
    qreal borderWidth_ = 0;
};

}  // namespace velt

// Class names the layout files use.
class StatusWindowRootView : public velt::AccessibilityContainerView {
    Q_OBJECT
  public:
    using AccessibilityContainerView::AccessibilityContainerView;
};
class StatusWindowStandardView : public velt::AccessibilityContainerView {
    Q_OBJECT
  public:
    using AccessibilityContainerView::AccessibilityContainerView;
};
// Writes its second message before every drawing pass, so it always reads as the string table
// and the brand give it now.
class StatusWindowNoInternetView : public velt::AccessibilityContainerView {
    Q_OBJECT
  public:
    using AccessibilityContainerView::AccessibilityContainerView;
    void setStatusMessage2(QLabel* label) { statusMessage2_ = label; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QPointer<QLabel> statusMessage2_;
};
class StatusWindowTourView : public velt::AccessibilityContainerView {
    Q_OBJECT
  public:
    using AccessibilityContainerView::AccessibilityContainerView;
};
using StatusMessageView = velt::StatusMessageView;
using ComplexLabelView = velt::ComplexLabelView;
using CurrentAccountLabel = velt::CurrentAccountLabel;
using HeaderView = velt::HeaderView;
using DividerView = velt::DividerView;
using ContentWrapperView = velt::ContentWrapperView;
using HoverButton = velt::ui::HoverButton;
using ActionButton = velt::ui::ActionButton;
using SolidColorView = velt::ui::SolidColorView;
