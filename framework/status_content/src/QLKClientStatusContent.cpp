/*
 * Turns a client status into display content: a status message, a short message, an icon, a colour
 * family, a help identifier and loading, trust and animation flags. A fixed, ordered rule table
 * maps status values to rule data. On a did-update notification from the observed status, or on a
 * credentials change, processRules takes the first matching rule, renders its message with the
 * network and destination phrases, and assigns each property through will/did change notices.
 * Notifications may arrive on any thread, but the work runs on the main loop and reaches the
 * object through a shared pointer that the destructor resets. Nothing is recomputed while the
 * content is disabled; enabling it or changing the status recomputes at once.
 */
#include "qlnkit/QLKClientStatusContent.h"

#include <cassert>
#include <utility>

#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKErrors.h"

namespace velt {
namespace {

// Stands for a name from the network or the service while a phrase is rendered; the name itself
// goes in afterwards, so that nothing in it is read as a template (U+FFFC, the object replacement
// character, which no text of ours contains).
constexpr std::string_view kNamePlaceholder = "\xEF\xBF\xBC";

// Left to right, never inside a replacement. Built afresh rather than replaced in place: GCC 12
// at -O3 warns wrongly (-Wrestrict) that replace() may copy a view onto itself.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    // An empty search text would match everywhere and never advance, so it leaves the text as it
    // is.
    if (from.empty()) {
        return;
    }
    std::string out;
    std::size_t start = 0;
    // Each search resumes after the previous match, so a replacement is never searched again; for
    // example, replacing "%@" with "X" in "a%@b" appends "a" and "X", then the tail "b", giving
    // "aXb".
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start).append(to);
        start = at + from.size();
    }
    // No match was found, so the text is left untouched and the copy is not used.
    if (start == 0) {
        return;
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

// Every placeholder of `rendered` replaced by `name`, keeping the placeholder's attributes.
void insertName(QLKAttributedString& rendered, std::string_view name) {
    // Positions are gathered first and replaced from the last one back, because the name's length
    // differs from the placeholder's and replacing front to back would shift every later position.
    std::vector<std::size_t> places;
    for (std::size_t at = rendered.string().find(kNamePlaceholder); at != std::string::npos;
         at = rendered.string().find(kNamePlaceholder, at + kNamePlaceholder.size())) {
        places.push_back(at);
    }
    for (auto it = places.rbegin(); it != places.rend(); ++it) {
        rendered.replaceCharacters(*it, kNamePlaceholder.size(), name);
    }
}

}  // namespace

// Writes only the fields that are set: the icon as a 64-bit integer, and the colour family as a
// nested dictionary in its own coder form.
plat::Value::Dict QLKClientStatusRuleData::toDictionary() const {
    plat::Value::Dict data;
    if (icon) {
        data.emplace(kIconKey, static_cast<std::int64_t>(*icon));
    }
    if (colorFamily) {
        plat::Value::Dict coder;
        colorFamily->encodeWithCoder(coder);
        data.emplace(kColorFamilyKey, std::move(coder));
    }
    if (message) {
        data.emplace(kMessageKey, *message);
    }
    if (shortMessage) {
        data.emplace(kShortMessageKey, *shortMessage);
    }
    if (help) {
        data.emplace(kHelpKey, *help);
    }
    if (quietly) {
        data.emplace(kQuietlyKey, *quietly);
    }
    return data;
}

const QLKClientStatusContent::SharedColorFamilies& QLKClientStatusContent::sharedColorFamilies() {
    // Built once, so the rules and the signed-out case share these six instances.
    static const SharedColorFamilies families{
        std::make_shared<const QLKClientStatusColorFamily>(
            QLKClientStatusColorFamily::veltGrayColorFamily()),
        std::make_shared<const QLKClientStatusColorFamily>(
            QLKClientStatusColorFamily::veltRedColorFamily()),
        std::make_shared<const QLKClientStatusColorFamily>(
            QLKClientStatusColorFamily::veltOrangeColorFamily()),
        std::make_shared<const QLKClientStatusColorFamily>(
            QLKClientStatusColorFamily::veltGreenColorFamily()),
        std::make_shared<const QLKClientStatusColorFamily>(
            QLKClientStatusColorFamily::veltBlueColorFamily()),
        std::make_shared<const QLKClientStatusColorFamily>(
            QLKClientStatusColorFamily::veltBlackColorFamily()),
    };
    return families;
}

std::vector<QLKKeyValueRule> QLKClientStatusContent::makeRules(const TextSource& texts) {
    const SharedColorFamilies& families = sharedColorFamilies();
    // Only message and shortMessage pass through texts; the help identifier is stored as given,
    // and a null message, short message or family leaves that field unset.
    const auto data = [&](std::uint64_t icon,
                          std::shared_ptr<const QLKClientStatusColorFamily> family,
                          const char* message, const char* shortMessage, const char* help,
                          std::optional<bool> quietly = std::nullopt) {
        QLKClientStatusRuleData rule;
        rule.icon = icon;
        rule.colorFamily = std::move(family);
        if (message) {
            rule.message = texts(message);
        }
        if (shortMessage) {
            rule.shortMessage = texts(shortMessage);
        }
        rule.help = help;
        rule.quietly = quietly;
        return std::any(std::move(rule));
    };
    constexpr const char* kBrokenInternet = "[network], but the Internet is not responding.";
    constexpr const char* kCaptivePortal = "[network], but additional network login is required.";
    constexpr const char* kSecured = "[network], and **secured** with [product] [via].";
    // Order matters: firstMatchingRuleForObject takes the first rule whose keys all match, so
    // narrower rules come before broader ones, and the last rule, with no keys, matches any
    // status. For example, a status with networkConnectivity 1 and isBehindCaptivePortal true that
    // matches neither of the first two rules fails the third and fourth and stops at the fifth.
    // The lone isBehindCaptivePortal rule catches captive portals with any other connectivity.
    return {
        QLKKeyValueRule({{"veltConnectionStatus", 3}},
                        data(4, families.blue, nullptr, nullptr, kHelpItemVeltConnecting)),
        QLKKeyValueRule({{"isClientStatusReady", false}},
                        data(4, nullptr, "Loading", "Loading...", kHelpItemLearnMore, true)),
        QLKKeyValueRule({{"networkConnectivity", 0}},
                        data(0, families.gray, "No Internet", "No Internet", kHelpItemNoInternet)),
        QLKKeyValueRule(
            {{"networkConnectivity", 1}, {"isBehindCaptivePortal", false}},
            data(0, families.gray, kBrokenInternet, "Broken Internet", kHelpItemBrokenInternet)),
        QLKKeyValueRule(
            {{"networkConnectivity", 1}, {"isBehindCaptivePortal", true}},
            data(0, families.gray, kCaptivePortal, "Captive portal", kHelpItemCaptivePortal)),
        QLKKeyValueRule(
            {{"isBehindCaptivePortal", true}},
            data(0, families.gray, kCaptivePortal, "Captive portal", kHelpItemCaptivePortal)),
        QLKKeyValueRule({{"isVeltBlocked", true}},
                        data(0, families.gray, "[network], but [product] appears to be blocked.",
                             "[product] is blocked", kHelpItemVeltBlocked)),
        QLKKeyValueRule(
            {{"veltConnectionStatus", 1}},
            data(4, families.blue, "[network]. [product] is establishing a secure connection.",
                 "Connecting", kHelpItemVeltConnecting)),
        QLKKeyValueRule(
            {{"isNetworkTrusted", false}, {"veltConnectionStatus", 0}, {"isOverveltEngaged", true}},
            data(1, families.red, "[network]. [product] is blocking unsafe network access.",
                 "Untrusted network", kHelpItemUntrustedNoVelt)),
        QLKKeyValueRule(
            {{"isNetworkTrusted", false}, {"veltConnectionStatus", 0}},
            data(1, families.red, "[network].", "Untrusted network", kHelpItemUntrustedNoVelt)),
        QLKKeyValueRule(
            {{"isNetworkTrusted", false}, {"veltConnectionStatus", 2}},
            data(5, families.blue, kSecured, "Secured with [product]", kHelpItemAboutTrust)),
        QLKKeyValueRule(
            {{"isNetworkTrusted", true}, {"veltConnectionStatus", 0}},
            data(3, families.green, "[network].", "Trusted network", kHelpItemAboutTrust)),
        QLKKeyValueRule(
            {{"isNetworkTrusted", true}, {"veltConnectionStatus", 2}},
            data(5, families.blue, kSecured, "Secured with [product]", kHelpItemTrustedVelt)),
        QLKKeyValueRule({},
                        data(2, families.orange, "[network]. [product] can't determine its status.",
                             "Unknown Status", kHelpItemLearnMore)),
    };
}

const std::vector<QLKKeyValueRule>& QLKClientStatusContent::rules() {
    // Built on first use with localizedBrandString for the texts, so the table keeps the strings
    // as they were localized at that moment.
    static const std::vector<QLKKeyValueRule> table =
        makeRules([](std::string_view key) { return localizedBrandString(key); });
    return table;
}

QLKClientStatusContent::QLKClientStatusContent(std::shared_ptr<QLKClientStatus> clientStatus)
    : QLKClientStatusContent(std::move(clientStatus), Dependencies{}) {}

// self_ holds a pointer to this object, which posted steps reach only through a weak pointer. Each
// dependency left empty gets its default before observeClientStatus runs, because that call needs
// the center and the main loop.
QLKClientStatusContent::QLKClientStatusContent(std::shared_ptr<QLKClientStatus> clientStatus,
                                               Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      clientStatus_(std::move(clientStatus)),
      self_(std::make_shared<QLKClientStatusContent*>(this)) {
    if (!dependencies_.center) {
        dependencies_.center = &plat::NotificationCenter::defaultCenter();
    }
    if (!dependencies_.mainLoop) {
        dependencies_.mainLoop = &plat::RunLoop::main();
    }
    if (!dependencies_.hasCredentials) {
        dependencies_.hasCredentials = [] {
            return QLKDeviceCredentials::credentials().hasCredentials();
        };
    }
    if (!dependencies_.rules) {
        dependencies_.rules = &rules();
    }
    if (!dependencies_.localizer) {
        dependencies_.localizer = &plat::Localizer::main();
    }
    observeClientStatus();
}

// The observer tokens are dropped first, then self_ is reset, so any step already posted to the
// main loop finds no content and does nothing.
QLKClientStatusContent::~QLKClientStatusContent() {
    statusTokens_.clear();
    self_.reset();
}

void QLKClientStatusContent::observeClientStatus() {
    // Dropping the old tokens first means a status replaced through setClientStatus is no longer
    // observed; with no status, nothing is observed.
    statusTokens_.clear();
    if (!clientStatus_) {
        return;
    }
    // The handlers may run on any thread: they only post a step that finds the content (if it is
    // still there) on the main loop.
    const std::weak_ptr<QLKClientStatusContent*> weak = self_;
    plat::RunLoop* const loop = dependencies_.mainLoop;
    // Wraps a member step in a notification handler that only posts to the main loop; the posted
    // task locks the weak pointer there and skips the step if the content was destroyed in the
    // meantime.
    const auto schedule = [weak, loop](void (QLKClientStatusContent::*step)()) {
        return [weak, loop, step](const plat::Notification&) {
            loop->post([weak, step] {
                QLKClientStatusContent* content = nullptr;
                if (const auto self = weak.lock()) {
                    content = *self;
                }
                if (content) {
                    (content->*step)();
                }
            });
        };
    };
    // These two register for notifications from this status object; the credentials observer below
    // passes no object.
    statusTokens_.push_back(
        dependencies_.center->addObserver(kClientStatusWillUpdateNotification, clientStatus_.get(),
                                          schedule(&QLKClientStatusContent::handleWillUpdate)));
    statusTokens_.push_back(
        dependencies_.center->addObserver(kClientStatusDidUpdateNotification, clientStatus_.get(),
                                          schedule(&QLKClientStatusContent::handleDidUpdate)));
    // The icon and family depend on whether someone is signed in, and a sign-in or sign-out need
    // not change any status value: it is an update of its own.
    statusTokens_.push_back(dependencies_.center->addObserver(
        kVeltCredentialsChangedNotification, nullptr,
        [will = schedule(&QLKClientStatusContent::handleWillUpdate),
         did = schedule(&QLKClientStatusContent::handleDidUpdate)](
            const plat::Notification& notification) {
            // Posts the will step before the did step, so the delegate hears of a credentials
            // change as one bracketed update.
            will(notification);
            did(notification);
        }));
}

// Does nothing while disabled; the delegate is held weakly and is skipped once it is gone.
void QLKClientStatusContent::handleWillUpdate() {
    if (!enabled_) {
        return;
    }
    if (const auto delegate = delegate_.lock()) {
        delegate->clientStatusContentWillUpdate(*this);
    }
}

// The properties are recomputed before the delegate hears of the update, so it reads the new
// values.
void QLKClientStatusContent::handleDidUpdate() {
    if (!enabled_) {
        return;
    }
    processRules();
    if (const auto delegate = delegate_.lock()) {
        delegate->clientStatusContentDidUpdate(*this);
    }
}

void QLKClientStatusContent::processRules() {
    // Posted steps bring control here; setClientStatus and setEnabled call this directly, so they
    // too must be called on the main loop.
    assert(dependencies_.mainLoop->isCurrent());
    if (!clientStatus_) {
        return;
    }
    const QLKKeyValueRule* rule =
        QLKKeyValueRule::firstMatchingRuleForObject(*clientStatus_, *dependencies_.rules);
    // any_cast on a pointer yields null when the user data holds another type, so a rule of a
    // foreign type, like no match at all, leaves every property as it was.
    const auto* data = rule ? std::any_cast<QLKClientStatusRuleData>(&rule->userData()) : nullptr;
    if (!data) {
        return;
    }
    // Each setter sends its own will/did pair, in this order, even when the value does not change.
    setIsNetworkTrusted(clientStatus_->networkTrust() != 0);
    setShortStatusMessage(data->shortMessage);
    // A rule with no message clears the status message rather than keeping the old one; the same
    // holds for the short message.
    setStatusMessage(data->message ? renderStatusMessage(*data->message) : std::nullopt);
    // Signed in: the rule's icon, else the current one, and the rule's family only if it names
    // one, so the loading rule keeps the previous family. Signed out: icon 3 and the black family,
    // whatever the rule says.
    if (dependencies_.hasCredentials()) {
        setStatusIcon(data->icon.value_or(statusIcon_));
        if (data->colorFamily) {
            setColorFamily(data->colorFamily);
        }
    } else {
        setStatusIcon(3);
        setColorFamily(sharedColorFamilies().black);
    }
    setHelpIdentifier(data->help);
    // Animation is on unless the rule asks for quiet; only the loading rule does.
    setAnimateChange(!data->quietly.value_or(false));
    // Loading follows veltConnectionStatus 3, the same value the first rule matches.
    setIsLoading(clientStatus_->veltConnectionStatus() == 3);
}

std::optional<QLKAttributedString> QLKClientStatusContent::renderStatusMessage(
    const std::string& message) const {
    // Only the network and via substitutions are filled here; any other name returns nothing and
    // so adds no text.
    return templateEngine_.renderTemplate(
        message,
        [this](const QLKSimpleTemplateTagPtr&,
               const std::string& name) -> std::optional<QLKAttributedString> {
            if (name == "network") {
                return networkPhrase();
            }
            if (name == "via") {
                return destinationPhrase();
            }
            return std::nullopt;
        });
}

std::string QLKClientStatusContent::localized(std::string_view key) const {
    return dependencies_.localizer->localizedString(key);
}

std::optional<QLKAttributedString> QLKClientStatusContent::networkPhrase() const {
    const std::uint64_t kind = clientStatus_->networkKind();
    const std::optional<std::string> name = clientStatus_->networkName();
    // A name is shown only for kinds 1 and 2, and only when it is non-empty; the bold markup wraps
    // the placeholder, not the name.
    const bool named = (kind == 1 || kind == 2) && name && !name->empty();
    const std::string namePart = named ? "**" + std::string(kNamePlaceholder) + "**" : "";
    const std::string kindWord = kind == 1   ? localized("Wi-Fi")
                                 : kind == 2 ? localized("cellular")
                                 : kind == 3 ? localized("Ethernet")
                                             : "";
    std::string trustPart =
        localized(clientStatus_->networkTrust() != 0 ? "a trusted" : "an untrusted");
    // A localized trust text may carry %@, which takes the kind word.
    replaceAll(trustPart, "%@", kindWord);

    std::string phrase =
        localized("{network-verb} {network-name}, {network-trust} {network-kind} {network-word}");
    replaceAll(phrase, "{network-verb}", localized("Connected to"));
    replaceAll(phrase, "{network-name}", namePart);
    replaceAll(phrase, "{network-trust}", trustPart);
    replaceAll(phrase, "{network-kind}", kindWord);
    replaceAll(phrase, "{network-word}", localized("network"));
    // With no name or no kind word, every comma goes and runs of spaces shrink to one. For
    // example, if each string localizes to its key, an untrusted, unnamed Ethernet network gives
    // "Connected to , an untrusted Ethernet network", then "Connected to an untrusted Ethernet
    // network".
    if (namePart.empty() || kindWord.empty()) {
        replaceAll(phrase, ",", "");
        // One pass at most halves each run of spaces, since matches never overlap, so it repeats
        // until no double space is left; three spaces take two passes.
        while (phrase.find("  ") != std::string::npos) {
            replaceAll(phrase, "  ", " ");
        }
    }
    // The name goes in only after rendering, and only when rendering succeeded and a name is
    // shown.
    std::optional<QLKAttributedString> rendered = templateEngine_.renderTemplate(phrase, nullptr);
    if (rendered && named) {
        insertName(*rendered, *name);
    }
    return rendered;
}

std::optional<QLKAttributedString> QLKClientStatusContent::destinationPhrase() const {
    const std::optional<std::string> destination = clientStatus_->destination();
    // No destination, or an empty one, gives nothing, so the via substitution adds no text.
    if (!destination || destination->empty()) {
        return std::nullopt;
    }
    std::string phrase = localized("via **%@**");
    replaceAll(phrase, "%@", kNamePlaceholder);
    std::optional<QLKAttributedString> rendered = templateEngine_.renderTemplate(phrase, nullptr);
    if (rendered) {
        insertName(*rendered, *destination);
    }
    return rendered;
}

void QLKClientStatusContent::setClientStatus(std::shared_ptr<QLKClientStatus> clientStatus) {
    // Setting the same status again does nothing: no notices and no re-observing.
    if (clientStatus == clientStatus_) {
        return;
    }
    willChangeValueForKey("clientStatus");
    clientStatus_ = std::move(clientStatus);
    observeClientStatus();
    didChangeValueForKey("clientStatus");
    // Processing only when enabled matches the handlers, which ignore updates while disabled; a
    // null status leaves the properties as they were.
    if (enabled_) {
        processRules();
    }
}

// Notifies even when the delegate is unchanged.
void QLKClientStatusContent::setDelegate(std::weak_ptr<QLKClientStatusContentDelegate> delegate) {
    willChangeValueForKey("delegate");
    delegate_ = std::move(delegate);
    didChangeValueForKey("delegate");
}

void QLKClientStatusContent::setEnabled(bool enabled) {
    if (enabled == enabled_) {
        return;
    }
    willChangeValueForKey("enabled");
    enabled_ = enabled;
    didChangeValueForKey("enabled");
    // Updates that arrived while disabled were dropped by the handlers, so enabling recomputes
    // from the current status at once.
    if (enabled_) {
        processRules();
    }
}

bool QLKClientStatusContent::simulator_setRule(const QLKKeyValueRule& rule) {
    (void)rule;
    return false;
}

namespace {

// Assigns through will/did, so observers hear of every assignment.
template <class T, class U>
void assign(plat::Observable& object, std::string_view key, T& member, U&& value) {
    object.willChangeValueForKey(key);
    member = std::forward<U>(value);
    object.didChangeValueForKey(key);
}

}  // namespace

// Like the other setters below, this assigns and notifies without comparing, so observers hear of
// every recompute.
void QLKClientStatusContent::setIsLoading(bool value) {
    assign(*this, "isLoading", isLoading_, value);
}
void QLKClientStatusContent::setIsNetworkTrusted(bool value) {
    assign(*this, "isNetworkTrusted", isNetworkTrusted_, value);
}
void QLKClientStatusContent::setShortStatusMessage(std::optional<std::string> value) {
    assign(*this, "shortStatusMessage", shortStatusMessage_, std::move(value));
}
void QLKClientStatusContent::setStatusMessage(std::optional<QLKAttributedString> value) {
    assign(*this, "statusMessage", statusMessage_, std::move(value));
}
void QLKClientStatusContent::setStatusIcon(std::uint64_t value) {
    assign(*this, "statusIcon", statusIcon_, value);
}
void QLKClientStatusContent::setColorFamily(
    std::shared_ptr<const QLKClientStatusColorFamily> value) {
    assign(*this, "colorFamily", colorFamily_, std::move(value));
}
void QLKClientStatusContent::setHelpIdentifier(std::optional<std::string> value) {
    assign(*this, "helpIdentifier", helpIdentifier_, std::move(value));
}
void QLKClientStatusContent::setAnimateChange(bool value) {
    assign(*this, "animateChange", animateChange_, value);
}

// Maps each published property to a plain value. An unset optional, a missing message or a missing
// family becomes an empty value; the icon becomes a 64-bit integer, and the family becomes its
// coder dictionary, as toDictionary writes it. An unknown key also gives an empty value.
plat::Value QLKClientStatusContent::valueForKey(std::string_view key) const {
    const auto optionalText = [](const std::optional<std::string>& text) {
        return text ? plat::Value(*text) : plat::Value();
    };
    if (key == "isNetworkTrusted") {
        return isNetworkTrusted_;
    }
    if (key == "isLoading") {
        return isLoading_;
    }
    if (key == "shortStatusMessage") {
        return optionalText(shortStatusMessage_);
    }
    if (key == "statusMessage") {
        return statusMessage_ ? statusMessage_->toValue() : plat::Value();
    }
    if (key == "statusIcon") {
        return static_cast<std::int64_t>(statusIcon_);
    }
    if (key == "colorFamily") {
        if (!colorFamily_) {
            return {};
        }
        plat::Value::Dict coder;
        colorFamily_->encodeWithCoder(coder);
        return coder;
    }
    if (key == "helpIdentifier") {
        return optionalText(helpIdentifier_);
    }
    if (key == "animateChange") {
        return animateChange_;
    }
    if (key == "enabled") {
        return enabled_;
    }
    return {};
}

plat::Observable* QLKClientStatusContent::observableForKey(std::string_view key) const {
    // Only the key clientStatus leads to another observable; every other key yields null.
    return key == "clientStatus" ? clientStatus_.get() : nullptr;
}

}  // namespace velt
