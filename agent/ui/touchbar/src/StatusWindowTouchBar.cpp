/*
 * Builds the status window's Touch Bar model and keeps the current bar. makeTouchBar picks one of
 * three layouts from the owner's signed-in and tour state and makes this object the bar's
 * delegate, so makeItemForIdentifier creates each button on the bar's first look-up. Button
 * actions, queued rebuilds, the status handler and the bar's delegate pointer all reach this
 * object only through weak pointers to the shared cell self_, which holds `this`; once the
 * destructor resets it, they all do nothing. A client-status notification restyles the current
 * bar's connect button in place, while updateTouchBar replaces the whole bar on a later turn of
 * the main loop.
 */
#include "ui/StatusWindowTouchBar.h"

#include <cstdio>
#include <utility>

#include "plat/localizer.h"
#include "plat/run_loop.h"
#include "qlnkit/QLKClientStatus.h"
#include "qlnkit/QLKVeltURL.h"

namespace velt::ui {

namespace {

// Scales 0–255 channel bytes to the 0–1 range with full opacity; for example, 210 becomes about
// 0.824.
QLKColor colorWithBytes(int red, int green, int blue) {
    return QLKColor::crossPlatformColorWithRed(red / 255.0, green / 255.0, blue / 255.0, 1.0);
}

// The bar's items, left to right, signed in / on the tour / in the sign-in view.
enum class Layout { SignedIn, Tour, SignIn };

// The array is indexed by the enum's value, so its rows must stay in Layout's order (SignedIn,
// Tour, SignIn). It is built once as a function-local static, and callers get a reference to the
// same vector each time.
const std::vector<std::string>& layoutItems(Layout layout) {
    using Bar = StatusWindowTouchBar;
    const char* const flexible = kTouchBarItemIdentifierFlexibleSpace;
    const char* const small = kTouchBarItemIdentifierFixedSpaceSmall;
    static const std::vector<std::string> layouts[] = {
        {flexible, Bar::kLogoutButton, small, Bar::kMenuGroup, small, Bar::kConnectButton,
         flexible},
        {flexible, Bar::kFreeTrialButton, small, Bar::kShowLoginButton, flexible},
        {flexible, Bar::kForgotButton, small, Bar::kHideLoginButton, small, Bar::kLoginButton,
         flexible},
    };
    // For example, Layout::Tour converts to 1 and selects the second row, with five identifiers.
    return layouts[static_cast<int>(layout)];
}

}  // namespace

QLKColor StatusWindowTouchBar::accentBlueColor() {
    return colorWithBytes(29, 145, 210);
}
QLKColor StatusWindowTouchBar::connectGreenColor() {
    return colorWithBytes(64, 119, 62);
}
QLKColor StatusWindowTouchBar::connectBlueColor() {
    return colorWithBytes(36, 89, 151);
}
QLKColor StatusWindowTouchBar::lightGrayColor() {
    return QLKColor::crossPlatformColorWithRed(2.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0, 1.0);
}
QLKColor StatusWindowTouchBar::whiteColor() {
    return QLKColor::crossPlatformColorWithRed(1.0, 1.0, 1.0, 1.0);
}

StatusWindowTouchBar::StatusWindowTouchBar(StatusWindowTouchBarOwner& owner)
    : StatusWindowTouchBar(owner, Dependencies{}) {}

// Each dependency left empty falls back to the process-wide main loop, localizer or default
// notification center.
StatusWindowTouchBar::StatusWindowTouchBar(StatusWindowTouchBarOwner& owner,
                                           Dependencies dependencies)
    : owner_(owner),
      mainLoop_(dependencies.mainLoop ? *dependencies.mainLoop : plat::RunLoop::main()),
      localizer_(dependencies.localizer ? *dependencies.localizer : plat::Localizer::main()),
      self_(std::make_shared<StatusWindowTouchBar*>(this)) {
    plat::NotificationCenter& center =
        dependencies.center ? *dependencies.center : plat::NotificationCenter::defaultCenter();
    // Producers may post from any thread: the button is only touched on the main loop. The
    // handler holds neither this object nor anything it owns.
    statusToken_ =
        center.addObserver(kClientStatusDidUpdateNotification, nullptr,
                           [loop = &mainLoop_, weak = std::weak_ptr<StatusWindowTouchBar*>(self_)](
                               const plat::Notification&) {
                               // Locks the cell only when the update runs, so a post still queued
                               // when this object is destroyed finds it empty and returns.
                               const auto update = [weak] {
                                   if (const auto self = weak.lock()) {
                                       (*self)->clientStatusDidUpdate();
                                   }
                               };
                               // On the main loop the update runs at once; from any other thread
                               // it is posted, so clientStatusDidUpdate always runs on the main
                               // loop.
                               if (loop->isCurrent()) {
                                   update();
                               } else {
                                   loop->post(update);
                               }
                           });
}

StatusWindowTouchBar::~StatusWindowTouchBar() {
    statusToken_.reset();
    // Ends the bars' delegation, the queued steps and the items' actions.
    self_.reset();
}

// The delegate is an aliasing shared_ptr: it shares ownership with the cell self_ but points at
// this object. The bar's weak hold therefore expires when the destructor resets self_, not when
// the object's memory is freed.
std::shared_ptr<TouchBar> StatusWindowTouchBar::makeTouchBar() {
    thread_.check("makeTouchBar");
    auto touchBar = std::make_shared<TouchBar>();
    // The bar's weak hold on its delegate ends with this object.
    touchBar->setDelegate(
        std::shared_ptr<TouchBarDelegate>(self_, static_cast<TouchBarDelegate*>(this)));
    touchBar->setCustomizationIdentifier(kMainTouchBar);
    // Signed in takes precedence over the tour. For example, a signed-in owner with the tour
    // visible still gets SignedIn, and only an owner that is neither gets SignIn.
    const std::vector<std::string>& layout = layoutItems(owner_.isLoggedIn()      ? Layout::SignedIn
                                                         : owner_.isTourVisible() ? Layout::Tour
                                                                                  : Layout::SignIn);
    touchBar->setDefaultItemIdentifiers(layout);
    // The same list is used for the allowed items, so customizing offers exactly the items already
    // shown.
    touchBar->setCustomizationAllowedItemIdentifiers(layout);
    return touchBar;
}

// Builds a fresh bar on a later main-loop turn; the new bar asks the delegate for its items again.
// hideCount_ is captured when the rebuild is posted: if hide() runs before the rebuild does, the
// counts differ and the rebuild is dropped, so a hidden window does not get its bar back.
void StatusWindowTouchBar::updateTouchBar() {
    thread_.check("updateTouchBar");
    mainLoop_.post([weak = std::weak_ptr<StatusWindowTouchBar*>(self_), hides = hideCount_] {
        const auto self = weak.lock();
        if (!self || (*self)->hideCount_ != hides) {
            return;
        }
        StatusWindowTouchBar& touchBar = **self;
        touchBar.setTouchBar(touchBar.makeTouchBar());
    });
}

void StatusWindowTouchBar::windowDidChangeOcclusionState() {
    std::fprintf(stderr, "windowDidChangeOcclusionState\n");
    updateTouchBar();
}

void StatusWindowTouchBar::hide() {
    thread_.check("hide");
    // Bumping the count cancels every rebuild that is already queued; see updateTouchBar.
    ++hideCount_;
    if (touchBar_) {
        setTouchBar(nullptr);
    }
}

// The assignment sits between the change notices for key "touchBar", so anything reading
// valueForKey at the first notice sees the old bar and at the second sees the new one.
void StatusWindowTouchBar::setTouchBar(std::shared_ptr<TouchBar> touchBar) {
    willChangeValueForKey("touchBar");
    touchBar_ = std::move(touchBar);
    didChangeValueForKey("touchBar");
}

// Reports the bar as the array of its default identifiers; for example, a signed-in bar gives
// seven. Any other key, or no bar, gives a null value.
plat::Value StatusWindowTouchBar::valueForKey(std::string_view key) const {
    if (key != "touchBar" || !touchBar_) {
        return nullptr;
    }
    plat::Value::Array identifiers;
    for (const std::string& identifier : touchBar_->defaultItemIdentifiers()) {
        identifiers.emplace_back(identifier);
    }
    return identifiers;
}

// Maps each status to a title key, a bezel colour and a title colour. Any status other than 0 to 3
// gets an empty key, which updateButton turns into an empty title without asking the localizer.
StatusWindowTouchBar::ConnectButtonLook StatusWindowTouchBar::connectButtonLook(
    std::uint64_t connectionStatus) {
    switch (connectionStatus) {
        case 0:
            return {"Secure Connection", lightGrayColor(), connectGreenColor()};
        case 1:
            return {"Connecting...", lightGrayColor(), whiteColor()};
        case 2:
            return {"Stop securing", connectBlueColor(), whiteColor()};
        case 3:
            return {"Loading", lightGrayColor(), whiteColor()};
        default:
            return {"", lightGrayColor(), whiteColor()};
    }
}

// Sets the localized title first, because the colour overload rebuilds the attributed title from
// button->title(). setTitle also drops the old colour, so the second call puts one back.
void StatusWindowTouchBar::updateButton(TouchBarButton* button) {
    if (!button) {
        return;
    }
    const ConnectButtonLook look = connectButtonLook(owner_.veltConnectionStatus());
    const std::string_view key = look.titleKey;
    button->setTitle(key.empty() ? std::string() : localizer_.localizedString(key));
    updateButton(button, look.bezelColor, look.titleColor);
}

// Keeps the text and rebuilds the title with a single foreground colour over all of it, so the
// button's titleColor() then reports titleColor.
void StatusWindowTouchBar::updateButton(TouchBarButton* button, const QLKColor& bezelColor,
                                        const QLKColor& titleColor) {
    if (!button) {
        return;
    }
    button->setBezelColor(bezelColor);
    button->setAttributedTitle(QLKAttributedString::attributedStringWithString(
        button->title(), {{QLKForegroundColorAttributeName, titleColor.toValue()}}));
}

// With no bar there is nothing to update. itemForIdentifier gives nullptr when the layout lacks
// the connect button (the Tour and SignIn layouts). If the button has not been looked up yet, this
// call makes it through makeItemForIdentifier, which already styles it, and it is then styled once
// more here.
void StatusWindowTouchBar::clientStatusDidUpdate() {
    if (!touchBar_) {
        return;
    }
    const auto item =
        std::dynamic_pointer_cast<CustomTouchBarItem>(touchBar_->itemForIdentifier(kConnectButton));
    if (item) {
        updateButton(item->button());
    }
}

std::shared_ptr<CustomTouchBarItem> StatusWindowTouchBar::makeButtonWithIdentifier(
    const std::string& identifier, const std::string& title, std::function<void()> action) {
    // The title doubles as the customization label.
    return CustomTouchBarItem::buttonItem(identifier, title, title, std::move(action));
}

// These buttons are made directly, not through the bar, so the bar reaches them only through the
// group item; TouchBar::press searches one level into groups for exactly this.
std::vector<std::shared_ptr<TouchBarItem>> StatusWindowTouchBar::makeNavigationButtons() {
    return {
        makeButtonWithIdentifier(kSupportButton, "Contact Support",
                                 ownerAction(&StatusWindowTouchBarOwner::reportProblem)),
        makeButtonWithIdentifier(kPreferencesButton, "Preferences",
                                 ownerAction(&StatusWindowTouchBarOwner::preferences)),
        makeButtonWithIdentifier(kTransporterButton, "Transporter",
                                 action(&StatusWindowTouchBar::touchTrasporter)),
    };
}

std::shared_ptr<TouchBarItem> StatusWindowTouchBar::makeItemForIdentifier(
    TouchBar&, const std::string& identifier) {
    // Free trial and login share one path and get a fixed look (accent blue bezel, white title)
    // instead of the status-driven look.
    if (identifier == kFreeTrialButton || identifier == kLoginButton) {
        const bool freeTrial = identifier == kFreeTrialButton;
        auto item =
            makeButtonWithIdentifier(identifier, freeTrial ? "Start free trial" : "Login",
                                     action(freeTrial ? &StatusWindowTouchBar::touchFreeTrial
                                                      : &StatusWindowTouchBar::touchLogin));
        updateButton(item->button(), accentBlueColor(), whiteColor());
        return item;
    }
    if (identifier == kShowLoginButton) {
        return makeButtonWithIdentifier(identifier, "Log in to existing account",
                                        action(&StatusWindowTouchBar::toggleLoginView));
    }
    if (identifier == kHideLoginButton) {
        return makeButtonWithIdentifier(identifier, "Back",
                                        action(&StatusWindowTouchBar::toggleLoginView));
    }
    if (identifier == kForgotButton) {
        return makeButtonWithIdentifier(identifier, "Forgot password",
                                        action(&StatusWindowTouchBar::touchForgotPassword));
    }
    if (identifier == kLogoutButton) {
        return makeButtonWithIdentifier(identifier, "Logout",
                                        ownerAction(&StatusWindowTouchBarOwner::logout));
    }
    if (identifier == kMenuGroup) {
        return std::make_shared<GroupTouchBarItem>(identifier, makeNavigationButtons());
    }
    // Styled from the current connection status as soon as it is made; later changes arrive
    // through clientStatusDidUpdate.
    if (identifier == kConnectButton) {
        auto item = makeButtonWithIdentifier(
            identifier, "Connect", ownerAction(&StatusWindowTouchBarOwner::toggleConnection));
        updateButton(item->button());
        return item;
    }
    // An unknown identifier gets an item with no view rather than nullptr, so the bar caches it
    // and pressing it returns false.
    return std::make_shared<CustomTouchBarItem>(identifier);
}

// The action holds only a weak pointer to the cell plus the member pointer, so a press after this
// object is destroyed does nothing. ownerAction below follows the same pattern but calls the owner
// through this object.
std::function<void()> StatusWindowTouchBar::action(void (StatusWindowTouchBar::*operation)()) {
    return [weak = std::weak_ptr<StatusWindowTouchBar*>(self_), operation] {
        if (const auto self = weak.lock()) {
            ((*self)->*operation)();
        }
    };
}

std::function<void()> StatusWindowTouchBar::ownerAction(
    void (StatusWindowTouchBarOwner::*operation)()) {
    return [weak = std::weak_ptr<StatusWindowTouchBar*>(self_), operation] {
        if (const auto self = weak.lock()) {
            ((*self)->owner_.*operation)();
        }
    };
}

void StatusWindowTouchBar::touchFreeTrial() {
    // Opens the page only when the URL is available.
    if (const auto url = QLKVeltURL::veltSiteSignUpURL()) {
        owner_.openURL(url->string());
    }
}

void StatusWindowTouchBar::touchLogin() {
    owner_.performLogin();
}

// Once the owner has finished toggling, the bar is rebuilt so its layout follows the owner's new
// state; the callback does nothing if this object is gone by then.
void StatusWindowTouchBar::toggleLoginView() {
    owner_.toggleLoginViewWithCompletion([weak = std::weak_ptr<StatusWindowTouchBar*>(self_)] {
        if (const auto self = weak.lock()) {
            (*self)->updateTouchBar();
        }
    });
}

void StatusWindowTouchBar::touchForgotPassword() {
    if (const auto url = QLKVeltURL::quillonAccountURL()) {
        owner_.openURL(url->string());
    }
}

// Shows the preferences at kRegionPane, then hides the owner.
void StatusWindowTouchBar::touchTrasporter() {
    owner_.bringPreferencesToFrontWithItem(kRegionPane);
    owner_.hide();
}

}  // namespace velt::ui
