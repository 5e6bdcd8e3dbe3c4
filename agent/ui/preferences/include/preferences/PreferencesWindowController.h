#pragma once
// The preferences window: a toolbar whose items select one pane at a time (General, Networks,
// Region, Account, Updates, Advanced, in the order the application registers them). Choosing a
// pane resizes the window over 0.15 s to the pane's preferred size, keeping the window's top edge
// where it was, and installs the pane once the resize is done; the title reads
// "<brand> Preferences - <pane title>". Ctrl-W (and nothing with another modifier) closes it.
// While the Region pane is shown the window offers a Touch Bar (a model, see ui/TouchBar.h) from
// which a person walks the region menu and picks a target.
//
// A pane is a widget that knows its title, its preferred size and when it appears and leaves;
// the window hands it the data manager and the transporter manager every time it is selected.
// Panes are made by the factories of their items when the window is first made and live as long
// as the window controller (closing the window keeps them).
//
// Ownership: the application makes one controller lazily and keeps it until it quits; the
// controller owns its window and the panes. The managers are not owned and must outlive it (the
// transporter manager is held weakly).
//
// Threading: the main thread only.

#include <QIcon>
#include <QObject>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMainWindow;

namespace plat {
class NotificationCenter;
}  // namespace plat

namespace velt {
class QLKCoreDataManager;
class QLKTransporterManager;
}  // namespace velt

namespace velt::ui {

class TouchBar;

// Pane identifiers (toolbar item identifiers), shared with the URL handler and the engine.
inline constexpr const char* kPreferencesGeneral = "General";
inline constexpr const char* kPreferencesNetworks = "Networks";
inline constexpr const char* kPreferencesRegion = "Region";
inline constexpr const char* kPreferencesAccount = "Account";
inline constexpr const char* kPreferencesUpdates = "Updates";
inline constexpr const char* kPreferencesAdvanced = "Advanced";
// Accepted everywhere a pane is named; the window has no pane of its own for it, so asking for it
// shows the window on the pane it was on.
inline constexpr const char* kPreferencesDiagnostics = "Diagnostics";

// One pane: its view is the widget itself, sized by the window (its layout fills the content).
class PreferencesPane : public QWidget {
    Q_OBJECT

  public:
    explicit PreferencesPane(QWidget* parent = nullptr);
    ~PreferencesPane() override;

    // The second half of the window title while the pane is shown.
    virtual QString paneTitle() const = 0;
    // The size of the window's content while the pane is shown; the layout's size hint unless a
    // pane says otherwise.
    virtual QSize preferredSize() const;
    // The pane is about to be shown / has left the window (another pane chosen, window closed).
    virtual void viewWillAppear() {}
    virtual void viewDidDisappear() {}
    // Handed before every selection of the pane (either may be nullptr); the default keeps nothing.
    virtual void setCoreDataManager(QLKCoreDataManager* manager);
    virtual void setTransporterManager(std::weak_ptr<QLKTransporterManager> manager);
};

// The toolbar icon of a pane identifier (General, Networks, Region, Account, Updates, Advanced);
// a null icon for others.
QIcon preferencesIcon(const std::string& identifier);

// A toolbar item and the pane it selects.
struct PreferencesPaneItem {
    std::string identifier;  // one of the identifiers above
    QString label;           // shown under the icon
    QIcon icon;
    // Makes the pane (called once, when the window is made). Required.
    std::function<std::unique_ptr<PreferencesPane>()> make;
};

class PreferencesWindowController final : public QObject {
    Q_OBJECT

  public:
    struct Options {
        QLKCoreDataManager* coreDataManager = nullptr;
        std::weak_ptr<QLKTransporterManager> transporterManager;
        // The toolbar's items in order.
        std::vector<PreferencesPaneItem> panes;
        // The first half of the window title ("<brand> Preferences - ...").
        QString brandName = QStringLiteral("Quillon");
        // Where the region choice made from the Touch Bar is posted; nullptr: the default centre.
        plat::NotificationCenter* center = nullptr;
        // The resize animation; 0 switches at once (tests that are not about the animation).
        int resizeDurationMs = 150;
    };

    explicit PreferencesWindowController(Options options);
    ~PreferencesWindowController() override;

    // bringToFrontWithItem("General") when the window is not visible, else with no item (the pane
    // the person was on stays).
    void bringToFront();
    // Shows the window on the pane `identifier` (switching without animation) when a toolbar item
    // has that identifier; with nullopt, "Diagnostics" or an unknown identifier the pane stays.
    // A window that was not visible is centred on the screen. Then raises and activates it.
    void bringToFrontWithItem(const std::optional<std::string>& identifier);
    // Closes the window (the pane shown gets viewDidDisappear); the controller and panes stay.
    void close();

    // The toolbar action: selects the pane of the item `identifier` with animation (nothing when
    // it is already shown or unknown).
    void toolbarItemSelected(const std::string& identifier);

    // The window (made on first use).
    QMainWindow* window();
    // The pane shown; nullptr while a switch animates or before the first one.
    PreferencesPane* currentPane() const;
    // The identifier of the pane shown or being switched to; empty before the first one.
    std::string currentIdentifier() const;
    // The pane of `identifier`, made with the window; nullptr for unknown identifiers.
    PreferencesPane* pane(const std::string& identifier);
    // The Touch Bar the window offers now: with content while the Region pane is shown, else empty.
    std::shared_ptr<TouchBar> touchBar() const;

  Q_SIGNALS:
    // A pane was installed (after its resize); `identifier` is its toolbar identifier.
    void paneShown(const QString& identifier);

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velt::ui
