#pragma once
// A client status whose values a test sets directly, and the rule table with the English texts
// and the brand "Quillon", for the content's tests; runs printed readably.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "plat/localizer.h"
#include "plat/value.h"
#include "qlnkit/QLKClientStatus.h"
#include "qlnkit/QLKClientStatusContent.h"
#include "velt/branding.h"

namespace velt {

// Runs read in test failures as their text and attributes.
inline void PrintTo(const QLKAttributedRun& run, std::ostream* out) {
    *out << '"' << run.text << "\" " << plat::toJson(run.attributes);
}

}  // namespace velt

namespace velt::testing {

// A connected, untrusted Wi-Fi network named Home with the tunnel off, unless a test says else.
// isNetworkTrusted follows networkTrust, as the connection controller's does.
class TestClientStatus : public QLKClientStatus {
  public:
    plat::Value valueForKey(std::string_view key) const override {
        if (key == "isNetworkTrusted") {
            const auto trust = values.find("networkTrust");
            return trust != values.end() && trust->second.isNumber()
                       ? plat::Value(trust->second != plat::Value(0))
                       : plat::Value();
        }
        const auto value = values.find(key);
        return value != values.end() ? value->second : plat::Value();
    }
    std::vector<std::string> keysForValuesAffectingValueForKey(
        std::string_view key) const override {
        if (key == "isNetworkTrusted") {
            return {"networkTrust"};
        }
        return {};
    }

    plat::Value::Dict values{{"isClientStatusReady", true},
                             {"networkConnectivity", 2},
                             {"networkKind", 1},
                             {"networkName", "Home"},
                             {"isBehindCaptivePortal", false},
                             {"isVeltBlocked", false},
                             {"isOverveltEngaged", false},
                             {"veltConnectionStatus", 0},
                             {"destination", nullptr},
                             {"networkTrust", 0},
                             {"isAccountForbidden", false},
                             {"needsSettingsSync", false}};
};

// The rules with the English texts (an empty string table gives each key back) and the brand.
inline const std::vector<QLKKeyValueRule>& englishRules() {
    static const std::vector<QLKKeyValueRule> rules =
        QLKClientStatusContent::makeRules([](std::string_view key) {
            return brandLocalizableString(plat::Localizer().localizedString(key), "Quillon");
        });
    return rules;
}

}  // namespace velt::testing
