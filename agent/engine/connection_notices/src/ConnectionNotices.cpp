/*
 * Turns connection changes and failures into desktop notices and modal alerts.
 * notifyChangeFromStatus uses the source's visible state to choose between the connected and
 * disconnected notices, and the reason chooses a localized, branded text. notifyWithTitle then
 * posts that text with an optional context and a sound taken from the user defaults. Alerts go
 * through the screen, which brings the application forward before each modal run. Clicks come back
 * through userNotificationCenterDidActivateNotification, which reads the Context entry and hands
 * it to handleNotificationClick.
 */
#include "engine/ConnectionNotices.h"

#include <utility>

#include "engine/ConnectionCodes.h"
#include "plat/localizer.h"
#include "plat/user_defaults.h"
#include "plat/user_notifications.h"
#include "qlnkit/QLKAccountStatus.h"
#include "qlnkit/QLKClientModel.h"
#include "qlnkit/QLKVeltURL.h"
#include "velt/Logger.h"
#include "velt/branding.h"
#include "velt/substrings.h"

namespace velt {

namespace {

// The name of a target that has one.
std::optional<std::string> targetName(const std::shared_ptr<ClientTarget>& target) {
    // A missing target, or a target whose name is absent or empty, gives nullopt, and callers then
    // use the text without a location.
    if (!target) {
        return std::nullopt;
    }
    auto name = target->name();
    if (!name || name->empty()) {
        return std::nullopt;
    }
    return name;
}

// The template with "[description]" and "[location]" filled in one pass, so a placeholder inside
// a target's name stays as it is.
std::string fillTemplate(std::string_view templ, std::string_view description,
                         std::string_view location) {
    constexpr std::string_view kDescription = "[description]";
    constexpr std::string_view kLocation = "[location]";
    std::string out;
    std::size_t at = 0;
    // Scans left to right and appends each replacement to the output instead of substituting in
    // place, so copied text is never scanned again: with the template "[description] to
    // [location]" and the location "[description]", the result is "X to [description]".
    while (at < templ.size()) {
        const auto rest = templ.substr(at);
        if (rest.starts_with(kDescription)) {
            out.append(description);
            at += kDescription.size();
        } else if (rest.starts_with(kLocation)) {
            out.append(location);
            at += kLocation.size();
        } else {
            out.push_back(templ[at++]);
        }
    }
    return out;
}

// Two targets are the same when they are one object or carry equal IDs; a null on either side
// never matches, so an unknown fastest target never hides the name.
bool sameTarget(const std::shared_ptr<ClientTarget>& a, const std::shared_ptr<ClientTarget>& b) {
    if (!a || !b) {
        return false;
    }
    if (a == b) {
        return true;
    }
    const auto id = a->targetID();
    // Without the has_value check, two targets that both lack an ID would compare equal and the
    // name would be dropped.
    return id.has_value() && id == b->targetID();
}

}  // namespace

ConnectionNotices::ConnectionNotices(Dependencies dependencies) : d_(std::move(dependencies)) {}

std::string ConnectionNotices::localized(std::string_view key) const {
    return d_.localizer.localizedString(key);
}

std::string ConnectionNotices::branded(std::string_view key) const {
    return brandLocalizableString(localized(key), d_.brandName);
}

// An absent key counts as NO; a present value goes through boolValueOf.
bool ConnectionNotices::defaultsFlag(const char* key) const {
    const auto value = d_.defaults.objectForKey(key);
    return value.has_value() && boolValueOf(*value);
}

void ConnectionNotices::notifyChangeFromStatus(ConnectionStatus fromStatus,
                                               ConnectionStatus toStatus) {
    (void)fromStatus;
    if (!defaultsFlag(kDefaultEnableNotify)) {
        return;
    }
    const bool wasVisiblyConnected = d_.source.visiblyConnected();
    // A move between two non-connected statuses, or kConnected again while already shown
    // connected, matches neither branch, so no duplicate notice is posted.
    if (toStatus == ConnectionCodes::kConnected && !wasVisiblyConnected) {
        notifyConnected(d_.source.connectReason());
    } else if (toStatus != ConnectionCodes::kConnected && wasVisiblyConnected) {
        notifyDisconnected(d_.source.disconnectReason());
    }
}

void ConnectionNotices::notifyConnected(ConnectionReason reason) {
    if (const auto text = connectDescription(reason)) {
        // Only the automatic reason tags the notice with the auto-connect context, which is what
        // makes a click open the Networks pane; a reason with no text posts nothing at all.
        notifyWithTitle(branded("[product] Enabled"), *text,
                        reason == ConnectionCodes::kReasonAutomatic
                            ? std::optional<std::string>(kNotifyContextAutoConnect)
                            : std::nullopt);
    }
}

void ConnectionNotices::notifyDisconnected(ConnectionReason reason) {
    if (const auto text = disconnectDescription(reason)) {
        // The disconnection notice uses the same automatic-reason test, so it shares the
        // connection notice's click handling.
        notifyWithTitle(branded("[product] Disabled"), *text,
                        reason == ConnectionCodes::kReasonAutomatic
                            ? std::optional<std::string>(kNotifyContextAutoConnect)
                            : std::nullopt);
    }
}

std::optional<std::string> ConnectionNotices::connectDescription(ConnectionReason reason) {
    // Reasons 1 and 2 name the target unless it is the fastest one (or there is none).
    const auto securing = [this](std::string_view key) {
        std::string text = branded(key);
        const auto current = d_.source.currentTarget();
        const auto name = targetName(current);
        if (!name || sameTarget(current, d_.source.fastestAvailable())) {
            return text + ".";
        }
        return fillTemplate(localized("[description] to [location]"), text, *name);
    };
    switch (reason) {
        case 1:
            return securing("[product] is now securing your connection");
        case 2:
            return securing("[product] is now automatically securing your connection");
        case 3:
            return branded(
                "[product] is securing your connection again because your Internet access has "
                "returned.");
        case 4:
        case 6:
            return branded("[product] is securing your connection again.");
        case 5: {
            // A region change always has a target; without a named one the plain text stands.
            const auto name = targetName(d_.source.currentTarget());
            if (!name) {
                return branded("[product] is now securing your connection") + ".";
            }
            // Reason 5 names the target through the %@ placeholder rather than the template, and
            // does so even when the target is the fastest available.
            return stringByReplacingOccurrencesOfString(branded("[product] has connected to %@."),
                                                        "%@", *name);
        }
        // Any reason outside 1 to 6 gives nullopt, which notifyConnected takes as no notice.
        default:
            return std::nullopt;
    }
}

// Texts exist for reasons 1 to 5 only, so reason 6, which connectDescription shares with reason 4,
// and any other value post nothing on disconnect.
std::optional<std::string> ConnectionNotices::disconnectDescription(ConnectionReason reason) const {
    switch (reason) {
        case 1:
            return branded(
                "[product] is no longer securing your connection. Reconnect to stay safe online.");
        case 2:
            return branded("[product] is no longer securing your connection.");
        case 3:
            return branded(
                "[product] is no longer securing your connection because you no longer have "
                "Internet access.");
        case 4:
            return branded("[product] is recovering from a temporary connection failure.");
        case 5:
            return branded("[product] is connecting to your new choice of country.");
        default:
            return std::nullopt;
    }
}

void ConnectionNotices::notifyWithTitle(const std::string& title, const std::string& description,
                                        const std::optional<std::string>& context) {
    plat::UserNotification notification;
    notification.title = title;
    notification.informativeText = description;
    // A sound is attached only when the flag is YES and the stored name is non-empty; the name is
    // mapped through desktopSoundName before it goes on the notice.
    if (defaultsFlag(kDefaultNotifyWithSound)) {
        if (const auto name = d_.defaults.stringForKey(kDefaultNotifySoundName);
            name && !name->empty()) {
            notification.soundName = plat::desktopSoundName(*name);
        }
    }
    // Notices without a context carry empty user information, so a click on them is ignored by
    // userNotificationCenterDidActivateNotification.
    if (context) {
        notification.userInfo.emplace(kNotifyContextKey, plat::Value(*context));
    }
    d_.notificationCenter.deliverNotification(std::move(notification));
}

void ConnectionNotices::notifyCaptivePortal() {
    notifyWithTitle(localized("Local login required"),
                    branded("The local network requires you to log in. You will need to activate "
                            "[product] manually once you log in."),
                    kNotifyContextCaptivePortal);
}

void ConnectionNotices::notifyNetworkError(const plat::Error& error) {
    (void)error;
    notifyWithTitle(localized("Network Error"),
                    branded("[product] is not able to reach the server. Make sure you're on a "
                            "working network."),
                    std::nullopt);
}

void ConnectionNotices::notifyNotAuthorized(const QLKAccountStatus* status) {
    (void)status;
    d_.screen.bringPreferencesToFrontWithItem(kPreferencesItemAccount);
}

void ConnectionNotices::showAlertWithMessage(const std::string& message,
                                             const std::string& informativeText) {
    // The application is activated first so the modal alert comes up in front of other
    // applications.
    d_.screen.activateApplication();
    d_.screen.runModalAlert({message, informativeText, {}});
}

void ConnectionNotices::alertExpiredAccount() {
    showAlertWithMessage(localized("Can't Connect"),
                         branded("You are not currently allowed to connect to the [product] "
                                 "service.\n\nYou can purchase service by logging in to your "
                                 "account home page."));
}

void ConnectionNotices::alertNoTargetSelected() {
    showAlertWithMessage(localized("Target Unavailable"),
                         localized("The selected target is no longer available. Please choose "
                                   "another option from the Transporter."));
}

void ConnectionNotices::alertNoRouteToServer() {
    showAlertWithMessage(localized("No Internet access"),
                         branded("[product] can not connect because you do not have an active "
                                 "connection to the Internet."));
}

void ConnectionNotices::alertCaptivePortal() {
    d_.screen.activateApplication();
    const AlertRequest alert{
        localized("The local network requires you to log in. Would you like to do that now?"),
        localized("Local login required"),
        {localized("OK"), localized("Cancel")}};
    // Index 0 is OK, so only that choice goes on; Cancel (index 1) returns without opening
    // anything.
    if (d_.screen.runModalAlert(alert) != 0) {
        return;
    }
    // When no redirect address is available, choosing OK does nothing further.
    if (const auto url = QLKVeltURL::veltNetworkRedirectedURL()) {
        d_.screen.openURL(*url);
    }
}

void ConnectionNotices::beepConnectionChange() {
    // Unlike notifyWithTitle, this ignores NotifyWithSound and passes the stored name to the
    // screen without mapping it; an empty name plays nothing.
    if (const auto name = d_.defaults.stringForKey(kDefaultNotifySoundName);
        name && !name->empty()) {
        d_.screen.playSystemSound(*name);
    }
}

void userNotificationCenterDidActivateNotification(const plat::Value::Dict& userInfo,
                                                   NoticeScreen& screen) {
    // User information without a Context entry, or with an entry that is not a string, is ignored.
    const auto it = userInfo.find(kNotifyContextKey);
    if (it == userInfo.end()) {
        return;
    }
    if (const auto* context = it->second.asString()) {
        handleNotificationClick(*context, screen);
    }
}

void handleNotificationClick(std::string_view context, NoticeScreen& screen) {
    // Contexts are compared as text; every context other than the two handled here falls through
    // without action.
    if (context == kNotifyContextAutoConnect) {
        screen.bringPreferencesToFrontWithItem(kPreferencesItemNetworks);
    } else if (context == kNotifyContextOverVelt) {
        if (const auto url = QLKVeltURL::veltSiteOverVeltURL()) {
            screen.openURL(*url);
        } else {
            // When there is no blocking-mode address, the problem is logged and nothing is opened.
            Logger::shared().error("No address for the blocking-mode page");
        }
    }
}

}  // namespace velt
