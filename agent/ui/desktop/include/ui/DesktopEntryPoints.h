#pragma once
// DesktopEntryPoints: the four ways the desktop reaches the running application, as the
// application delegate serves them.
//
// Hot key. "EnableHotKey" (bool) and "HotKey" (the stored value of ui/KeyTable.h) in the user
// defaults; every change of either through the setters re-registers: at most one combination is
// grabbed, under the signature "VLTQ" and number 1, and only while enabled and "HotKey" is not 0.
// A stored "HotKey" that is no hot key (not a 32-bit number, a key code without a key or a name,
// no modifier or unknown modifier bits) is logged and the registered default used in its place,
// so a damaged file never grabs a bare key. A press while a user is signed in toggles the
// connection (answer 0); otherwise, and for another signature, it is not handled (-9874).
//
// URL scheme. initURLSchemes() installs the desktop entry "com.orvale.velt.agent.desktop" for
// the user (x-scheme-handler/quillon, "Exec=<program> %u") and makes it the default handler with
// xdg-mime, in the background; URLs handed to the application's bus object from then on (and
// those that came earlier) go to handleGetURLEvent(): a preferences URL (ui/PreferencesURL.h)
// brings the preferences to the front on its pane, anything else does nothing.
//
// Scripting key. initScripting() serves "veltEnabled" on the bus object (ui/ApplicationBus.h).
//
// Login item. startAtLogin is the autostart entry being there (ui/LoginItemList.h); the setter
// writes or removes it; a change of the folder, from anywhere, announces "startAtLogin" again.
//
// Observable keys (for the General pane's bindings): "toggleHotKeyEnabled", "toggleHotKey",
// "startAtLogin".
//
// Threading: the main thread. The Options' functions outlive the object.

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "plat/observable.h"

namespace plat {
class UserDefaults;
}  // namespace plat

namespace velt::ui {

class ApplicationBus;
class GlobalHotKey;
class LoginItemList;

// The hot key's registration identifier.
inline constexpr std::uint32_t kHotKeySignature = 0x564C5451;  // "VLTQ"
inline constexpr std::uint32_t kHotKeyNumber = 1;
// Status of a hot-key event nobody handled.
inline constexpr int kEventNotHandledErr = -9874;

class DesktopEntryPoints final : public QObject, public plat::Observable {
    Q_OBJECT

  public:
    struct Options {
        plat::UserDefaults* defaults = nullptr;  // required
        // The application delegate's connection entry points and sign-in state; required.
        std::function<bool()> veltEnabled;
        std::function<void(bool)> setVeltEnabled;
        std::function<bool()> hasCredentials;
        // The preferences window on a pane ("General", ..., "Diagnostics"); required.
        std::function<void(const std::string& item)> bringPreferencesToFrontWithItem;
        // The bus object; nullptr: no URLs or scripting key reach the application.
        ApplicationBus* bus = nullptr;
        // The program the desktop entries start; empty: this process's executable.
        QString executable;
        // The autostart folder; empty: the user's ($XDG_CONFIG_HOME/autostart).
        QString autostartFolder;
        // Where the URL handler's desktop entry goes; empty: $XDG_DATA_HOME/applications.
        QString applicationsFolder;
    };

    explicit DesktopEntryPoints(Options options);
    ~DesktopEntryPoints() override;

    // Hot key.
    bool toggleHotKeyEnabled() const;
    void setToggleHotKeyEnabled(bool enabled);
    std::uint32_t toggleHotKey() const;
    void setToggleHotKey(std::uint32_t hotKey);
    void initHotKey();
    void updateHotKeyRegistration();
    // While suspended (the preferences' recorder is recording) no combination is grabbed, so
    // that the keys reach the recorder; resuming registers the stored hot key again.
    void setHotKeySuspended(bool suspended);
    int handleHotKeyEvent(std::uint32_t signature, std::uint32_t number);
    // The combination grabbed now, or nullopt.
    std::optional<std::uint32_t> registeredHotKey() const { return registered_; }

    // URL scheme and scripting key.
    void initURLSchemes();
    void initScripting();
    void handleGetURLEvent(const QString& url);
    // The desktop entry initURLSchemes() writes.
    QString urlHandlerEntryPath() const;

    // Login item.
    LoginItemList& loginItemList();
    bool startAtLogin();
    void setStartAtLogin(bool start);
    // First run: the item after the others, only when it is not there yet.
    void addToLoginItems();

    // plat::Observable.
    plat::Value valueForKey(std::string_view key) const override;

  private:
    // "HotKey" when it holds 0 or a hot key; nullopt for anything else.
    std::optional<std::uint32_t> storedHotKey() const;

    Options options_;
    QString executable_;
    std::unique_ptr<GlobalHotKey> hotKey_;
    std::optional<std::uint32_t> registered_;
    bool hotKeySuspended_ = false;
    std::unique_ptr<LoginItemList> loginItems_;
};

}  // namespace velt::ui
