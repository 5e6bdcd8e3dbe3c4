#pragma once
// What the status popover shows for a client status: one icon, one colour family, a one-line
// message with emphasised words, a short title and a help topic, chosen by a fixed, ordered table
// of fourteen rules over the status's values (the first rule whose key paths all hold supplies
// the content).
//
// The content follows one client-status object: each kClientStatusWillUpdateNotification that
// object posts schedules, on the main queue, the delegate's clientStatusContentWillUpdate(); each
// kClientStatusDidUpdateNotification schedules an evaluation of the rules followed by
// clientStatusContentDidUpdate(). A kVeltCredentialsChangedNotification (sign-in, sign-out; any
// sender) schedules both, since the content depends on whether someone is signed in. The
// notifications may be posted on any thread; the scheduled steps hold the content weakly, so a
// step that runs after the content is gone does nothing.
// While disabled (the state after construction) the content keeps observing but neither
// evaluates nor calls its delegate, and keeps the values it has; enabling evaluates at once, and
// so does installing another status object while enabled.
//
// Every property is observable by key (valueForKey(), with the keys of the accessors below) and
// every evaluation assigns each property through its setter, so observers hear of each assignment
// even when the value stays the same. "clientStatus" leads to the status object in key paths
// ("clientStatus.networkConnectivity"). In valueForKey(), "statusMessage" reads in the
// QLKAttributedString keyed form and "colorFamily" in the family's keyed coding; the accessors
// give the typed values.
//
// The message texts of the rules are looked up once per process (the main bundle's strings, the
// English text as key, "[product]" replaced by the brand name in force at that moment); the
// network and destination phrases are built at each evaluation. Names that come from the network
// or the service (the network name, the region) are inserted as text, never read as a template.
//
// Threading: the main thread (the loop of Dependencies::mainLoop), except that the status
// notifications may arrive on any thread. The delegate may release the content from its calls;
// observers of the properties must not, since an evaluation goes on after each assignment.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/localizer.h"
#include "plat/notification_center.h"
#include "plat/observable.h"
#include "plat/run_loop.h"
#include "plat/value.h"
#include "qlnkit/QLKAttributedString.h"
#include "qlnkit/QLKClientStatus.h"
#include "qlnkit/QLKClientStatusColorFamily.h"
#include "qlnkit/QLKKeyValueRule.h"
#include "qlnkit/QLKSimpleTemplate.h"

namespace velt {

// Keys of a rule's data (QLKClientStatusRuleData::toDictionary()).
inline constexpr const char* kIconKey = "icon";
inline constexpr const char* kColorFamilyKey = "colorFamily";
inline constexpr const char* kMessageKey = "message";
inline constexpr const char* kShortMessageKey = "shortMessage";
inline constexpr const char* kHelpKey = "help";
inline constexpr const char* kQuietlyKey = "quietly";

// Help topics.
inline constexpr const char* kHelpItemNoInternet = "no_internet";
inline constexpr const char* kHelpItemBrokenInternet = "broken_internet";
inline constexpr const char* kHelpItemCaptivePortal = "captive_portal";
inline constexpr const char* kHelpItemVeltBlocked = "velt_blocked";
inline constexpr const char* kHelpItemVeltConnecting = "velt_connecting";
inline constexpr const char* kHelpItemUntrustedNoVelt = "untrusted_no_velt";
inline constexpr const char* kHelpItemTrustedVelt = "trusted_velt";
inline constexpr const char* kHelpItemAboutTrust = "about_trust";
inline constexpr const char* kHelpItemLearnMore = "about_velt";

// What a rule supplies (the userData of its QLKKeyValueRule); an empty member is absent from the
// rule.
struct QLKClientStatusRuleData {
    std::optional<std::uint64_t> icon;
    std::shared_ptr<const QLKClientStatusColorFamily> colorFamily;
    std::optional<std::string> message;  // a template, localized and branded
    std::optional<std::string> shortMessage;
    std::optional<std::string> help;
    std::optional<bool> quietly;

    // The data under the k...Key names (the family in its keyed coding).
    plat::Value::Dict toDictionary() const;
};

class QLKClientStatusContent;

// Both calls are optional: the defaults do nothing. Called on the main thread.
class QLKClientStatusContentDelegate {
  public:
    virtual ~QLKClientStatusContentDelegate() = default;
    virtual void clientStatusContentWillUpdate(QLKClientStatusContent& content) { (void)content; }
    virtual void clientStatusContentDidUpdate(QLKClientStatusContent& content) { (void)content; }
};

class QLKClientStatusContent : public plat::Observable {
  public:
    // The families the rules use, made once per process.
    struct SharedColorFamilies {
        std::shared_ptr<const QLKClientStatusColorFamily> gray, red, orange, green, blue, black;
    };
    static const SharedColorFamilies& sharedColorFamilies();

    // A message key → its localized text with "[product]" replaced by the brand name.
    using TextSource = std::function<std::string(std::string_view key)>;
    // The fourteen rules in evaluation order, with their texts from `texts`.
    static std::vector<QLKKeyValueRule> makeRules(const TextSource& texts);
    // The process-wide table, made on first use from the main bundle's strings and the brand name
    // at that moment (localizedBrandString()).
    static const std::vector<QLKKeyValueRule>& rules();

    // What the content works with; an empty member takes the process's own.
    struct Dependencies {
        plat::NotificationCenter* center = nullptr;  // the default centre
        plat::RunLoop* mainLoop = nullptr;           // RunLoop::main()
        // Whether someone is signed in: the shared device credentials' hasCredentials().
        std::function<bool()> hasCredentials;
        const std::vector<QLKKeyValueRule>* rules = nullptr;  // rules(); must outlive the content
        const plat::Localizer* localizer = nullptr;  // the phrases' texts; Localizer::main()
    };

    // Status icon 4, no colour family, disabled; observes `clientStatus` when it is present.
    explicit QLKClientStatusContent(std::shared_ptr<QLKClientStatus> clientStatus);
    QLKClientStatusContent(std::shared_ptr<QLKClientStatus> clientStatus,
                           Dependencies dependencies);
    ~QLKClientStatusContent() override;

    const QLKStandardTemplateEngine& templateEngine() const { return templateEngine_; }
    bool isNetworkTrusted() const { return isNetworkTrusted_; }
    bool isLoading() const { return isLoading_; }
    void setIsLoading(bool isLoading);
    const std::optional<std::string>& shortStatusMessage() const { return shortStatusMessage_; }
    const std::optional<QLKAttributedString>& statusMessage() const { return statusMessage_; }
    // 0-5.
    std::uint64_t statusIcon() const { return statusIcon_; }
    // nullptr until a rule with a family has matched.
    const std::shared_ptr<const QLKClientStatusColorFamily>& colorFamily() const {
        return colorFamily_;
    }
    const std::optional<std::string>& helpIdentifier() const { return helpIdentifier_; }
    bool animateChange() const { return animateChange_; }

    const std::shared_ptr<QLKClientStatus>& clientStatus() const { return clientStatus_; }
    // Nothing for the same object; otherwise stops observing the old one and observes the new
    // one (when present), evaluating at once while enabled.
    void setClientStatus(std::shared_ptr<QLKClientStatus> clientStatus);

    const std::weak_ptr<QLKClientStatusContentDelegate>& delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<QLKClientStatusContentDelegate> delegate);

    bool enabled() const { return enabled_; }
    // Nothing when unchanged; enabling evaluates the rules at once.
    void setEnabled(bool enabled);

    // Rules cannot be set from the simulator: always false, no effect.
    bool simulator_setRule(const QLKKeyValueRule& rule);

    // Evaluates the rules against the status object now (nothing without one).
    void processRules();

    plat::Value valueForKey(std::string_view key) const override;
    plat::Observable* observableForKey(std::string_view key) const override;

  private:
    void observeClientStatus();
    void handleWillUpdate();
    void handleDidUpdate();
    std::optional<QLKAttributedString> renderStatusMessage(const std::string& message) const;
    std::optional<QLKAttributedString> networkPhrase() const;
    std::optional<QLKAttributedString> destinationPhrase() const;
    std::string localized(std::string_view key) const;

    void setIsNetworkTrusted(bool value);
    void setShortStatusMessage(std::optional<std::string> value);
    void setStatusMessage(std::optional<QLKAttributedString> value);
    void setStatusIcon(std::uint64_t value);
    void setColorFamily(std::shared_ptr<const QLKClientStatusColorFamily> value);
    void setHelpIdentifier(std::optional<std::string> value);
    void setAnimateChange(bool value);

    Dependencies dependencies_;
    QLKStandardTemplateEngine templateEngine_;
    bool isNetworkTrusted_ = false;
    bool isLoading_ = false;
    std::optional<std::string> shortStatusMessage_;
    std::optional<QLKAttributedString> statusMessage_;
    std::uint64_t statusIcon_ = 4;
    std::shared_ptr<const QLKClientStatusColorFamily> colorFamily_;
    std::optional<std::string> helpIdentifier_;
    bool animateChange_ = false;
    std::shared_ptr<QLKClientStatus> clientStatus_;
    std::weak_ptr<QLKClientStatusContentDelegate> delegate_;
    bool enabled_ = false;

    // The scheduled steps hold this weakly: it points at the content while the content lives.
    std::shared_ptr<QLKClientStatusContent*> self_;
    std::vector<plat::NotificationCenter::Token> statusTokens_;
};

}  // namespace velt
