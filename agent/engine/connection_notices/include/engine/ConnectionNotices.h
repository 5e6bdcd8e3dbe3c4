#pragma once
// The connection controller's notices and alerts.
//
// Notices tell the user about connection changes through the desktop's notifications: at most
// one "[product] Enabled" notice when a connection comes up and one "[product] Disabled" notice
// when it goes down, with a text chosen by the connect or disconnect reason (none for reasons
// without a text), plus the captive-portal and network-error notices. Every notice replaces the
// one shown before it. A notice of an automatic connection carries the context
// kNotifyContextAutoConnect in its user information; a click on it comes back to
// handleNotificationClick(), which the application delegate calls.
//
// Alerts stop the application for problems that need the user: each brings the application to
// the front and runs a modal alert on the screen.
//
// Texts are keys of the localized string table, looked up with the key as default; "[product]"
// in them becomes the brand name.
//
// The controller owns a ConnectionNotices and gives it what it reads of the controller
// (ConnectionNoticeSource), the screen, the notification centre and the user defaults; all of
// them outlive it. Main thread only; an alert blocks it until dismissed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ConnectionCodes.h"
#include "plat/error.h"
#include "plat/url.h"
#include "plat/value.h"
#include "velt/settings_table.h"

namespace plat {
class Localizer;
class UserDefaults;
class UserNotificationCenter;
}  // namespace plat

namespace velt {

class ClientTarget;
struct QLKAccountStatus;

// The user-information key of a notice's context, and the contexts.
inline constexpr const char* kNotifyContextKey = "Context";
inline constexpr const char* kNotifyContextAutoConnect = "kNotifyContextAutoConnect";
inline constexpr const char* kNotifyContextCaptivePortal = "kNotifyContextCaptivePortal";
inline constexpr const char* kNotifyContextOverVelt = "kNotifyContextOverVelt";

// The preferences panes the notices open.
inline constexpr const char* kPreferencesItemNetworks = "Networks";
inline constexpr const char* kPreferencesItemAccount = "Account";

// What the notices read of the connection controller.
class ConnectionNoticeSource {
  public:
    virtual ~ConnectionNoticeSource() = default;
    // Whether the connection is shown as connected: asked before the controller records the
    // status that the notice is about.
    virtual bool visiblyConnected() const = 0;
    virtual ConnectionReason connectReason() const = 0;
    virtual ConnectionReason disconnectReason() const = 0;
    // The data store's current target; nullptr when there is none.
    virtual std::shared_ptr<ClientTarget> currentTarget() = 0;
    // The network view model's fastest-available target; nullptr when there is none.
    virtual std::shared_ptr<ClientTarget> fastestAvailable() = 0;
};

struct AlertRequest {
    std::string messageText;
    std::string informativeText;
    // Button titles, the default first; empty: the single default button of the toolkit.
    std::vector<std::string> buttons;
};

// What the notices, the alerts and the click handling need of the screen; the user interface
// implements it.
class NoticeScreen {
  public:
    virtual ~NoticeScreen() = default;
    // Brings the application to the front.
    virtual void activateApplication() = 0;
    // Runs `alert` modally until dismissed; the index in alert.buttons of the button chosen
    // (0 for the single default button).
    virtual std::size_t runModalAlert(const AlertRequest& alert) = 0;
    // Opens the preferences window on the pane `item` and brings it to the front.
    virtual void bringPreferencesToFrontWithItem(const std::string& item) = 0;
    // Opens `url` in the default browser.
    virtual void openURL(const plat::http::Url& url) = 0;
    // Plays the system sound of that name.
    virtual void playSystemSound(const std::string& name) = 0;
};

class ConnectionNotices {
  public:
    struct Dependencies {
        ConnectionNoticeSource& source;
        NoticeScreen& screen;
        plat::UserNotificationCenter& notificationCenter;
        plat::UserDefaults& defaults;
        const plat::Localizer& localizer;
        std::string brandName;
    };
    explicit ConnectionNotices(Dependencies dependencies);

    // The notice for a status change, when "EnableNotify" is YES: status 5 reached while not
    // visibly connected gives the connection notice for the connect reason; any other status
    // while visibly connected gives the disconnection notice for the disconnect reason; anything
    // else gives none.
    void notifyChangeFromStatus(ConnectionStatus fromStatus, ConnectionStatus toStatus);
    void notifyConnected(ConnectionReason reason);
    void notifyDisconnected(ConnectionReason reason);
    // The notice texts by reason; nullopt for a reason that posts nothing.
    std::optional<std::string> connectDescription(ConnectionReason reason);
    std::optional<std::string> disconnectDescription(ConnectionReason reason) const;

    // Posts one notice; the sound of "NotifySoundName" when "NotifyWithSound" is YES.
    void notifyWithTitle(const std::string& title, const std::string& description,
                         const std::optional<std::string>& context);
    void notifyCaptivePortal();
    // The error is not shown.
    void notifyNetworkError(const plat::Error& error);
    // Opens the Account pane; the status is not used.
    void notifyNotAuthorized(const QLKAccountStatus* status);

    void showAlertWithMessage(const std::string& message, const std::string& informativeText);
    void alertExpiredAccount();
    void alertNoTargetSelected();
    void alertNoRouteToServer();
    // Asks whether to log in to the local network; "OK" opens the captive-portal redirect page.
    void alertCaptivePortal();
    // Plays the sound of "NotifySoundName".
    void beepConnectionChange();

  private:
    std::string localized(std::string_view key) const;
    std::string branded(std::string_view key) const;
    bool defaultsFlag(const char* key) const;

    Dependencies d_;
};

// The application delegate's click handling. A click on a notice hands over its user
// information; its "Context" entry, when it is a text, goes to handleNotificationClick().
void userNotificationCenterDidActivateNotification(const plat::Value::Dict& userInfo,
                                                   NoticeScreen& screen);
// kNotifyContextAutoConnect: the Networks pane; kNotifyContextOverVelt: the service's
// blocking-mode page; anything else: nothing.
void handleNotificationClick(std::string_view context, NoticeScreen& screen);

}  // namespace velt
