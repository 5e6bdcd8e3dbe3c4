#pragma once
// The tray item's menu: the connection item ("Connect" or "Disconnect", named at each opening)
// and "Quit Quillon". The connection item works only while the engine runs and someone is signed
// in: signed out, a connection has no device to connect with (the popover's sign-in is the way
// in), so the item is disabled, and a trigger that arrives after a sign-out does nothing.
//
// Threading: the main thread.

#include <QObject>
#include <functional>
#include <memory>

class QAction;
class QMenu;

namespace velt::ui {

class TrayMenu final : public QObject {
    Q_OBJECT

  public:
    struct Hooks {
        std::function<bool()> isRunning;
        std::function<bool()> isSignedIn;
        std::function<bool()> isConnected;
        std::function<void()> toggleConnection;
        std::function<void()> quit;
    };

    explicit TrayMenu(Hooks hooks);
    ~TrayMenu() override;

    QMenu* menu() const { return menu_.get(); }
    QAction* toggleConnectionItem() const { return toggle_; }

    // What the menu does as it opens: names and enables the connection item.
    void menuWillOpen();

  private:
    bool canToggle() const;

    Hooks hooks_;
    std::unique_ptr<QMenu> menu_;
    QAction* toggle_ = nullptr;
};

}  // namespace velt::ui
