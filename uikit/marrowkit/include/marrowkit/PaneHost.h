#pragma once
// The toolbar-switched preferences window that shows the VPN preference panes (the diagnostics and
// trusted-networks panes of DozaKit), and the interface a pane offers it.
//
// A pane answers its identifier, toolbar label and toolbar image, makes its view on first use and
// hears when it comes into sight and leaves it. The window shows one pane at a time: a checkable
// toolbar button per pane, in the order the panes were added, switches between them.
//
// Life cycle the window guarantees to each pane, whatever the order of showing, hiding, minimising
// and switching:
//   viewWillAppear()                       before the pane's view is shown (the window being
//                                          shown with the pane selected, or the pane selected in
//                                          the shown window);
//   viewWillDisappear(), viewDidDisappear() around the view leaving sight (the window hidden,
//                                          closed or minimised, or another pane selected).
// The calls alternate: no viewWillAppear twice without the disappearing pair in between, and no
// disappearing pair without a viewWillAppear before it.
//
// The window opens large enough for its largest pane (a view's size before it is laid out, which
// its interface file gives, is its preferred size); the title is the current pane's label.
//
// Ownership: the window owns its panes; a pane owns its view (the window only lays it out) and is
// destroyed, with its view, before the window's widgets are. Main thread only.

#include <QIcon>
#include <QMainWindow>
#include <QString>
#include <memory>
#include <vector>

class QActionGroup;
class QStackedWidget;
class QToolBar;

namespace marrowkit {

class PreferencePane {
  public:
    virtual ~PreferencePane() = default;

    // The identifier the window selects the pane by; unique within a window.
    virtual QString viewIdentifier() const = 0;
    virtual QString toolbarItemLabel() const = 0;
    virtual QIcon toolbarItemImage() const = 0;

    // The pane's view, made (and loaded) at the first call; the same widget afterwards. The pane
    // keeps owning it.
    virtual QWidget* view() = 0;

    virtual void viewWillAppear() = 0;
    virtual void viewWillDisappear() = 0;
    virtual void viewDidDisappear() = 0;
};

class PaneHostWindow : public QMainWindow {
    Q_OBJECT

  public:
    explicit PaneHostWindow(QWidget* parent = nullptr);
    ~PaneHostWindow() override;

    // Adds a pane after the others and returns it. The first pane added is selected.
    PreferencePane& addPane(std::unique_ptr<PreferencePane> pane);

    // Selects the pane with that identifier (telling the panes when the window is shown); false
    // when there is none.
    bool selectPane(const QString& identifier);
    PreferencePane* currentPane() const;
    const std::vector<std::unique_ptr<PreferencePane>>& panes() const { return panes_; }

    // Shows the window and brings it to the front.
    void bringToFront();

    // The toolbar (tests, screenshots).
    QToolBar* toolbar() const { return toolbar_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void appear();
    void disappear();
    void showPane(std::size_t index);

    std::vector<std::unique_ptr<PreferencePane>> panes_;
    QToolBar* toolbar_ = nullptr;
    QActionGroup* actions_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    std::size_t current_ = 0;
    // The current pane has had viewWillAppear and not yet the disappearing pair.
    bool appeared_ = false;
};

}  // namespace marrowkit
