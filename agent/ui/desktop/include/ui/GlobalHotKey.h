#pragma once
// GlobalHotKey: one key combination that reaches the application whichever window has the
// keyboard. On X11 it is a passive grab on the root window; in a Wayland session (WAYLAND_DISPLAY
// or XDG_SESSION_TYPE=wayland) it is a shortcut of the desktop portal's global shortcuts, where
// the desktop has them (the desktop may ask the person to confirm it, and reports its answer
// later: only its refusal is logged).
//
// The combination is given as the stored value's key code and modifier mask (ui/KeyTable.h); the
// grab covers it with and without Caps Lock and Num Lock held, so those locks never stop it. Each
// press (not the keyboard's auto-repeat while the key is held) calls the handler with the
// signature and number the combination was registered under.
//
// Registration fails, answering false and logging why, when there is no X server (no DISPLAY) or
// a Wayland desktop has no global shortcuts portal (each logged once per process), when the key
// code has no key, or when another client holds the combination. Nothing is then grabbed.
//
// The X connection is the object's own (not the toolkit's), opened at the first registration and
// served by a socket notifier on the main loop, so it works whatever platform Qt runs on.
//
// Threading: the main thread.

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>

namespace velt::ui {

class PortalShortcut;

class GlobalHotKey final : public QObject {
    Q_OBJECT

  public:
    // Answers 0 when it handled the press, another status when not (logged then).
    using Handler = std::function<int(std::uint32_t signature, std::uint32_t number)>;

    explicit GlobalHotKey(Handler handler);
    ~GlobalHotKey() override;

    // Replaces nothing: call unregisterHotKey() first when one is registered.
    bool registerHotKey(std::uint16_t keyCode, std::uint16_t modifiers, std::uint32_t signature,
                        std::uint32_t number);
    void unregisterHotKey();
    bool isRegistered() const;

  private:
    struct Connection;
    void serve();
    void pressed();

    Handler handler_;
    std::uint32_t signature_ = 0;
    std::uint32_t number_ = 0;
    std::unique_ptr<Connection> x_;
    std::unique_ptr<PortalShortcut> portal_;
    bool portalBound_ = false;
};

}  // namespace velt::ui
