#pragma once
// The account as the service describes it, and the process-wide holder of the current one.
//
// Account object: {"email", "account_id", "is_verified", "is_disabled", "email_opt_in",
// "content": {"lang", "message", "detail", "icon": {"color": "#RRGGBB", "title", "subtitle"}}}.
// Members of the wrong type, and JSON null, read as missing; flags are read as the platform reads
// booleans from numbers and strings.

#include <optional>
#include <string>

#include "plat/notification_center.h"
#include "plat/value.h"
#include "velt/Theme.h"

namespace velt {

inline constexpr const char* QLKAccountStatusChangedNotification =
    "QLKAccountStatusChangedNotification";
inline constexpr const char* QLKAccountStatusKey = "QLKAccountStatusKey";
inline constexpr const char* QLKAccountStatusContentKey = "QLKAccountStatusContentKey";
// User-defaults key of the signed-in account's e-mail address.
inline constexpr const char* kVeltUserEmailKey = "VeltUserEmailKey";

// The platform's boolean reading: a boolean as it is, a number when non-zero, a string when,
// after blanks, a sign and leading zeros, it goes on with 1-9, "Y", "y", "T" or "t".
bool boolValueOf(const plat::Value& value);
// The member `key` of `object` read with boolValueOf(); false when it is absent or null.
bool boolMember(const plat::Value::Dict& object, std::string_view key);

// "#" and six hexadecimal digits as an opaque colour; nullopt for any other text.
std::optional<RGBAColor> crossPlatformColorWithHexString(std::string_view text);

struct QLKAccountStatus {
    std::optional<std::string> email;
    std::optional<std::string> accountID;
    bool isVerified = false;
    bool isDisabled = false;
    bool isReceivingEmail = false;

    // nullopt for no object.
    static std::optional<QLKAccountStatus> initWithDictionary(
        const std::optional<plat::Value::Dict>& account);
    // The status as a Value (for a notification's user information), and back.
    plat::Value toValue() const;
    static std::optional<QLKAccountStatus> fromValue(const plat::Value& value);
    bool operator==(const QLKAccountStatus&) const = default;
};

struct QLKAccountStatusIcon {
    std::optional<RGBAColor> color;
    std::optional<std::string> title;
    std::optional<std::string> subtitle;

    static std::optional<QLKAccountStatusIcon> initWithDictionary(
        const std::optional<plat::Value::Dict>& icon);
    bool operator==(const QLKAccountStatusIcon&) const = default;
};

struct QLKAccountStatusContent {
    // The locale identifier of "lang" with "-" replaced by "_" ("pt-BR" gives "pt_BR").
    std::optional<std::string> renderedLocale;
    std::optional<std::string> message;
    std::optional<std::string> detail;
    std::optional<QLKAccountStatusIcon> icon;

    static std::optional<QLKAccountStatusContent> initWithDictionary(
        const std::optional<plat::Value::Dict>& content);
    plat::Value toValue() const;
    static std::optional<QLKAccountStatusContent> fromValue(const plat::Value& value);
    bool operator==(const QLKAccountStatusContent&) const = default;
};

// The current account status of the process. Forgets it (without a notification) whenever the
// credentials change. Used on the main thread.
class QLKAccountManager {
  public:
    static QLKAccountManager& sharedManager();
    // `center`: where it observes credential changes and posts its own notification.
    explicit QLKAccountManager(plat::NotificationCenter& center);

    const std::optional<QLKAccountStatus>& status() const { return status_; }
    const std::optional<QLKAccountStatusContent>& statusContent() const { return content_; }
    bool hasStatus() const { return status_.has_value(); }
    bool hasStatusContent() const { return content_.has_value(); }
    // Stores both, then posts QLKAccountStatusChangedNotification; its user information holds
    // both (as Values) only when both are given.
    void setStatus(std::optional<QLKAccountStatus> status,
                   std::optional<QLKAccountStatusContent> statusContent);
    void clear();

  private:
    plat::NotificationCenter& center_;
    std::optional<QLKAccountStatus> status_;
    std::optional<QLKAccountStatusContent> content_;
    plat::NotificationCenter::Token credentialsObserver_;
};

}  // namespace velt
