/*
 * Reads the service's account and status-content objects into value structs, turns them back into
 * Values for a notification's user information, and keeps the process's current pair in
 * QLKAccountManager. Each initWithDictionary reads members through the null-safe helpers, so a
 * wrong type or null leaves a field unset. toValue() writes the same keys back, restoring "-" in
 * the locale and writing the colour as "#RRGGBB". The manager replaces both values on each
 * setStatus and posts a change notification, and it drops both without a notification when the
 * credentials change.
 */
#include "qlnkit/QLKAccountStatus.h"

#include <cctype>

#include "velt/DeviceCredentials.h"
#include "velt/null_safe.h"

namespace velt {

namespace {

// An unset field leaves its key out, so initWithDictionary() of the result reads it as unset
// again; emplace never overwrites a key already in the dictionary.
void put(plat::Value::Dict& dict, const char* key, const std::optional<std::string>& value) {
    if (value) {
        dict.emplace(key, *value);
    }
}

}  // namespace

bool boolMember(const plat::Value::Dict& object, std::string_view key) {
    // Absent and null members both read false before boolValueOf() is reached.
    const plat::Value* value = nonNullMember(object, key);
    return value && boolValueOf(*value);
}

// Tried in order: a boolean, then a number (non-zero is true, so 0.5 reads true), then a string;
// any other kind reads false.
bool boolValueOf(const plat::Value& value) {
    if (const auto* b = value.asBool()) {
        return *b;
    }
    if (const auto d = value.doubleValue()) {
        return *d != 0;
    }
    const auto* s = value.asString();
    if (s == nullptr) {
        return false;
    }
    // Trace of "  -007": two blanks are skipped, then the sign, then the zeros, and '7' gives
    // true; "0x1" stops at 'x' and gives false.
    std::size_t i = 0;
    while (i < s->size() && std::isspace(static_cast<unsigned char>((*s)[i]))) {
        ++i;
    }
    if (i < s->size() && ((*s)[i] == '+' || (*s)[i] == '-')) {
        ++i;
    }
    while (i < s->size() && (*s)[i] == '0') {
        ++i;
    }
    // A text made only of blanks, a sign and zeros, or an empty text, reads false.
    if (i == s->size()) {
        return false;
    }
    const char c = (*s)[i];
    return (c >= '1' && c <= '9') || c == 'Y' || c == 'y' || c == 'T' || c == 't';
}

// Example: "#FF8000" gives components 255, 128 and 0, which become (1.0, 0.502, 0.0), with alpha
// always 1.0.
std::optional<RGBAColor> crossPlatformColorWithHexString(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') {
        return std::nullopt;
    }
    int components[3];
    for (int i = 0; i < 3; ++i) {
        int value = 0;
        // The two-digit pairs start at offsets 1, 3 and 5, read in the order red, green, blue.
        for (char c : text.substr(1 + 2 * static_cast<std::size_t>(i), 2)) {
            const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                              : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                          : -1;
            // A single non-hexadecimal character rejects the whole colour, so "#12G456" gives
            // nullopt.
            if (digit < 0) {
                return std::nullopt;
            }
            value = value * 16 + digit;
        }
        components[i] = value;
    }
    return RGBAColor{components[0] / 255.0, components[1] / 255.0, components[2] / 255.0, 1.0};
}

// Flags that are missing read false, so an empty object gives a status with no email, no account
// ID and all three flags false.
std::optional<QLKAccountStatus> QLKAccountStatus::initWithDictionary(
    const std::optional<plat::Value::Dict>& account) {
    if (!account) {
        return std::nullopt;
    }
    QLKAccountStatus status;
    status.email = stringMember(*account, "email");
    status.accountID = stringMember(*account, "account_id");
    status.isVerified = boolMember(*account, "is_verified");
    status.isDisabled = boolMember(*account, "is_disabled");
    status.isReceivingEmail = boolMember(*account, "email_opt_in");
    return status;
}

// The three flags are always written as booleans, which boolMember() reads back unchanged, so
// fromValue(toValue()) gives an equal status.
plat::Value QLKAccountStatus::toValue() const {
    plat::Value::Dict dict{{"is_verified", isVerified},
                           {"is_disabled", isDisabled},
                           {"email_opt_in", isReceivingEmail}};
    put(dict, "email", email);
    put(dict, "account_id", accountID);
    return dict;
}

// A Value that is not a dictionary counts the same as no object.
std::optional<QLKAccountStatus> QLKAccountStatus::fromValue(const plat::Value& value) {
    return value.asDict() ? initWithDictionary(*value.asDict()) : std::nullopt;
}

std::optional<QLKAccountStatusIcon> QLKAccountStatusIcon::initWithDictionary(
    const std::optional<plat::Value::Dict>& icon) {
    if (!icon) {
        return std::nullopt;
    }
    QLKAccountStatusIcon result;
    // A colour string that is not valid hex leaves the colour unset, while the title and subtitle
    // are still read.
    if (const auto color = stringMember(*icon, "color")) {
        result.color = crossPlatformColorWithHexString(*color);
    }
    result.title = stringMember(*icon, "title");
    result.subtitle = stringMember(*icon, "subtitle");
    return result;
}

std::optional<QLKAccountStatusContent> QLKAccountStatusContent::initWithDictionary(
    const std::optional<plat::Value::Dict>& content) {
    if (!content) {
        return std::nullopt;
    }
    QLKAccountStatusContent result;
    if (auto lang = stringMember(*content, "lang")) {
        std::replace(lang->begin(), lang->end(), '-', '_');
        result.renderedLocale = std::move(lang);
    }
    result.message = stringMember(*content, "message");
    result.detail = stringMember(*content, "detail");
    // An icon member that is absent or not an object gives an unset icon rather than an empty one.
    result.icon = QLKAccountStatusIcon::initWithDictionary(copyOf(dictMember(*content, "icon")));
    return result;
}

plat::Value QLKAccountStatusContent::toValue() const {
    plat::Value::Dict dict;
    if (renderedLocale) {
        std::string lang = *renderedLocale;
        // Reverses the "-" to "_" mapping, so "pt_BR" is written back as "pt-BR".
        std::replace(lang.begin(), lang.end(), '_', '-');
        dict.emplace("lang", lang);
    }
    put(dict, "message", message);
    put(dict, "detail", detail);
    if (icon) {
        plat::Value::Dict iconDict;
        if (icon->color) {
            // Rounds to the nearest byte in uppercase hex, so 128/255 becomes 128.5 before
            // truncation, which gives "80". The colour's alpha is not written.
            const auto hex = [](double c) {
                static constexpr char digits[] = "0123456789ABCDEF";
                const int v = static_cast<int>(c * 255.0 + 0.5);
                return std::string{digits[v >> 4], digits[v & 15]};
            };
            std::string color = "#";
            color += hex(icon->color->red);
            color += hex(icon->color->green);
            color += hex(icon->color->blue);
            iconDict.emplace("color", std::move(color));
        }
        put(iconDict, "title", icon->title);
        put(iconDict, "subtitle", icon->subtitle);
        // The icon dictionary is written even when it is empty, so a set icon with no fields comes
        // back as set.
        dict.emplace("icon", std::move(iconDict));
    }
    return dict;
}

std::optional<QLKAccountStatusContent> QLKAccountStatusContent::fromValue(
    const plat::Value& value) {
    return value.asDict() ? initWithDictionary(*value.asDict()) : std::nullopt;
}

// Created once and never deleted, so its credentials observer stays registered for the life of the
// process.
QLKAccountManager& QLKAccountManager::sharedManager() {
    static QLKAccountManager* const manager =
        new QLKAccountManager(plat::NotificationCenter::defaultCenter());
    return *manager;
}

QLKAccountManager::QLKAccountManager(plat::NotificationCenter& center) : center_(center) {
    // The observer only calls clear(), so a credentials change never posts
    // QLKAccountStatusChangedNotification.
    credentialsObserver_ = center_.addObserver(kVeltCredentialsChangedNotification, nullptr,
                                               [this](const plat::Notification&) { clear(); });
}

void QLKAccountManager::setStatus(std::optional<QLKAccountStatus> status,
                                  std::optional<QLKAccountStatusContent> statusContent) {
    status_ = std::move(status);
    content_ = std::move(statusContent);
    plat::Value::Dict userInfo;
    // With either value unset, the notification is still posted, but its user information is
    // empty.
    if (status_ && content_) {
        userInfo.emplace(QLKAccountStatusKey, status_->toValue());
        userInfo.emplace(QLKAccountStatusContentKey, content_->toValue());
    }
    center_.post(QLKAccountStatusChangedNotification, nullptr, std::move(userInfo));
}

void QLKAccountManager::clear() {
    status_.reset();
    content_.reset();
}

}  // namespace velt
