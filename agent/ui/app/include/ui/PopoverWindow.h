#pragma once
// The status popover's window: a frameless tool window that stays on top and holds one content
// view (the status window controller's). It opens under the menu-bar item, or above it when the
// item sits in the lower half of its screen, centred on the item and kept inside the screen's
// available area. It closes only when told (toggle, the content's hide, the application going
// inactive, Escape), never by a click elsewhere as a Qt::Popup would. Escape is only asked for:
// the owner closes it (closeRequested), so that its state follows.
//
// Ownership: does not own the content view; takes it into its layout while shown and gives it
// back (parentless, hidden) on release(), so the content outlives any one popover.
// Threading: the main thread.

#include <QRect>
#include <QWidget>

namespace velt::ui {

class PopoverWindow final : public QWidget {
    Q_OBJECT

  public:
    explicit PopoverWindow(QWidget* content);
    ~PopoverWindow() override;

    // Where the popover goes for an item at `anchor` (global coordinates, possibly empty: a
    // point) with the popover's `size` on a screen whose available area is `available`.
    static QPoint placement(const QRect& anchor, const QSize& size, const QRect& available);

    // Shows the window anchored at `anchor` and brings it to the front; it becomes the active
    // window right after its first frame.
    void showAt(const QRect& anchor);
    // Takes the content out again.
    void release();
    // The window became the active window since it was last shown: a later loss of activation
    // is the person turning elsewhere (an activation change that was under way when it opened is
    // not).
    bool wasActivated() const { return activated_; }

  signals:
    // The first paint of the window after showAt() (what the person sees first).
    void firstFrame();
    // Escape was pressed in the popover and nothing in it took the key.
    void closeRequested();

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QWidget* content_;
    bool painted_ = false;
    bool activated_ = false;
};

}  // namespace velt::ui
