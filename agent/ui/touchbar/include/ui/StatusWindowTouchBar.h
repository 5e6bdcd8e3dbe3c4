#pragma once
// The Touch Bar of the status popover: while the popover is open it offers the popover's main
// actions. Linux has no Touch Bar, so nothing shows it (see ui/TouchBar.h); the bar is still built
// as it would be shown, and its items act when pressed.
//
// Three layouts, chosen at every rebuild from the owner's state (left to right):
//   signed in            flexible space, LogoutButton, small space, MenuGroup (SupportButton,
//                        PreferencesButton, TransporterButton), small space, ConnectButton,
//                        flexible space
//   tour shown           flexible space, FreeTrialButton, small space, ShowLoginButton,
//                        flexible space
//   sign-in view shown   flexible space, ForgotButton, small space, HideLoginButton, small space,
//                        LoginButton, flexible space
// The bar's customization identifier is kMainTouchBar; its default and allowed items are the
// same list. Titles are shown as written, except the connect button's, which follow the
// connection status and are looked up in the string table:
//   status  title key            bezel       title colour
//   0       "Secure Connection"  light grey  green
//   1       "Connecting..."      light grey  white
//   2       "Stop securing"      blue        white
//   3       "Loading"            light grey  white
//   other   none (empty)         light grey  white
//
// updateTouchBar() queues a rebuild on the main loop; each request builds a bar of its own in a
// later turn, so several requests in one turn build several times and the last one stays. A
// kClientStatusDidUpdateNotification (any sender, any thread; handled on the main loop) brings the
// current bar's connect button up to date in place: same item, new title and colours. hide()
// drops the bar and the rebuilds queued before it.
//
// Observable key "touchBar": the current bar (value: its default item identifiers, null without a
// bar), announced at every rebuild and when the bar is dropped.
//
// Ownership: the status window controller owns this object and is its owner (below); the owner
// must outlive it. Bars and items may outlive this object; their actions then do nothing.
//
// Threading: the main thread (the thread of the loop given) only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/notification_center.h"
#include "plat/observable.h"
#include "plat/thread_owner.h"
#include "qlnkit/QLKColor.h"
#include "ui/TouchBar.h"

namespace plat {
class Localizer;
class RunLoop;
}  // namespace plat

namespace velt::ui {

// What the Touch Bar reads from and asks of the status window controller, which implements it.
// Called on the main thread; any call may happen inside a press of the bar's items.
class StatusWindowTouchBarOwner {
  public:
    virtual ~StatusWindowTouchBarOwner() = default;

    // Read at every rebuild; isTourVisible only when nobody is signed in (reading it may make the
    // tour content).
    virtual bool isLoggedIn() const = 0;
    virtual bool isTourVisible() = 0;
    // veltConnectionStatus of the popover content's client status.
    virtual std::uint64_t veltConnectionStatus() const = 0;

    // The popover's actions.
    virtual void logout() = 0;
    virtual void reportProblem() = 0;
    virtual void preferences() = 0;
    virtual void toggleConnection() = 0;
    // Closes the popover (the controller's hide, which ends in this object's hide()).
    virtual void hide() = 0;

    // The tour content: sign in with the sign-in view's fields; switch between the tour and the
    // sign-in view, calling `completion` once the switch is done (at most once; it may be
    // dropped, and it does nothing once this object is gone).
    virtual void performLogin() = 0;
    virtual void toggleLoginViewWithCompletion(std::function<void()> completion) = 0;

    // Opens an address with the desktop's browser.
    virtual void openURL(const std::string& url) = 0;
    // Brings the preferences window to the front on the pane with this identifier.
    virtual void bringPreferencesToFrontWithItem(const std::string& item) = 0;
};

class StatusWindowTouchBar final : public plat::Observable, private TouchBarDelegate {
  public:
    // Item identifiers, and the bar's customization identifier.
    static constexpr const char* kMainTouchBar = "com.orvale.velt.agent.MainTouchBar";
    static constexpr const char* kConnectButton = "com.orvale.velt.agent.ConnectButton";
    static constexpr const char* kLogoutButton = "com.orvale.velt.agent.LogoutButton";
    static constexpr const char* kMenuGroup = "com.orvale.velt.agent.MenuGroup";
    static constexpr const char* kSupportButton = "com.orvale.velt.agent.SupportButton";
    static constexpr const char* kPreferencesButton = "com.orvale.velt.agent.PreferencesButton";
    static constexpr const char* kTransporterButton = "com.orvale.velt.agent.TransporterButton";
    static constexpr const char* kFreeTrialButton = "com.orvale.velt.agent.FreeTrialButton";
    static constexpr const char* kShowLoginButton = "com.orvale.velt.agent.ShowLoginButton";
    static constexpr const char* kHideLoginButton = "com.orvale.velt.agent.HideLoginButton";
    static constexpr const char* kLoginButton = "com.orvale.velt.agent.LoginButton";
    static constexpr const char* kForgotButton = "com.orvale.velt.agent.ForgotButton";

    // The preferences pane the region button opens.
    static constexpr const char* kRegionPane = "Region";

    // The bar's colours: the accent blue (29, 145, 210), the connect button's green title
    // (64, 119, 62) and blue bezel (36, 89, 151), light grey (two thirds white) and white.
    static QLKColor accentBlueColor();
    static QLKColor connectGreenColor();
    static QLKColor connectBlueColor();
    static QLKColor lightGrayColor();
    static QLKColor whiteColor();

    struct Dependencies {
        plat::RunLoop* mainLoop = nullptr;           // RunLoop::main()
        plat::NotificationCenter* center = nullptr;  // the default centre
        const plat::Localizer* localizer = nullptr;  // Localizer::main()
    };

    explicit StatusWindowTouchBar(StatusWindowTouchBarOwner& owner);
    StatusWindowTouchBar(StatusWindowTouchBarOwner& owner, Dependencies dependencies);
    ~StatusWindowTouchBar() override;

    // The bar built last; nullptr before the first rebuild and after hide().
    const std::shared_ptr<TouchBar>& touchBar() const { return touchBar_; }

    // A new bar for the owner's state now, this object its delegate (not assigned to touchBar()).
    std::shared_ptr<TouchBar> makeTouchBar();
    // Queues the assignment of a freshly built bar on the main loop.
    void updateTouchBar();
    // The occlusion state of a window of the popover changed: a console line, then a rebuild.
    void windowDidChangeOcclusionState();
    // Drops the bar, and the rebuilds queued so far.
    void hide();

    // The connect button's title and colours for the owner's connection status now. Nothing for a
    // null button.
    void updateButton(TouchBarButton* button);
    // Sets the bezel colour and makes the title colour the foreground of the whole current title.
    // Nothing for a null button.
    static void updateButton(TouchBarButton* button, const QLKColor& bezelColor,
                             const QLKColor& titleColor);

    // The connect button's look for a connection status: the title's string-table key and the
    // colours.
    struct ConnectButtonLook {
        const char* titleKey;
        QLKColor bezelColor;
        QLKColor titleColor;
    };
    static ConnectButtonLook connectButtonLook(std::uint64_t connectionStatus);

    // The three navigation buttons of the group, in order.
    std::vector<std::shared_ptr<TouchBarItem>> makeNavigationButtons();
    // A custom item holding a button with `title` and `action`; its customization label is the
    // title.
    static std::shared_ptr<CustomTouchBarItem> makeButtonWithIdentifier(
        const std::string& identifier, const std::string& title, std::function<void()> action);

    // The bar's own actions.
    void touchFreeTrial();
    void touchLogin();
    void toggleLoginView();
    void touchForgotPassword();
    void touchTrasporter();

    plat::Value valueForKey(std::string_view key) const override;

  private:
    std::shared_ptr<TouchBarItem> makeItemForIdentifier(TouchBar& touchBar,
                                                        const std::string& identifier) override;
    // An action that calls `operation` on this object while it lives.
    std::function<void()> action(void (StatusWindowTouchBar::*operation)());
    std::function<void()> ownerAction(void (StatusWindowTouchBarOwner::*operation)());
    void setTouchBar(std::shared_ptr<TouchBar> touchBar);
    void clientStatusDidUpdate();

    StatusWindowTouchBarOwner& owner_;
    plat::RunLoop& mainLoop_;
    const plat::Localizer& localizer_;
    plat::ThreadOwner thread_{"StatusWindowTouchBar"};
    std::shared_ptr<TouchBar> touchBar_;
    // Rebuilds queued before the latest hide() carry an older number and do nothing.
    std::uint64_t hideCount_ = 0;
    // Points at this object while it lives: queued steps, actions and bars hold it weakly.
    std::shared_ptr<StatusWindowTouchBar*> self_;
    plat::NotificationCenter::Token statusToken_;
};

}  // namespace velt::ui
