/*
 * Test double for the trust policy's host. The status, connection reason and credential queries
 * return the public fields `status`, `reason` and `signedIn`, which tests set directly. Each
 * request appends a short entry to `log`, and starting, stopping or setting the status also
 * updates `status`. `refreshDevice` holds its completion in `pendingRefresh` so the test chooses
 * when the refresh finishes. `Settings` and `apply` write the trust settings into user defaults
 * for the policy to read.
 */
#pragma once
// The connection controller and veltd as the trust policy sees them, recording every request; and
// the trust settings written into user defaults.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/TrustPolicy.h"
#include "plat/error.h"
#include "plat/user_defaults.h"
#include "plat/value.h"
#include "qlnkit/QLKSyncedPrefsManager.h"

namespace testsupport {

using plat::Value;

// The connection controller and veltd, as the policy sees them: every request is recorded.
// Requests are recorded as "start 2", "stop 4", "lock en1", "unlock", "refresh", "status 7",
// "refreshing"/"refreshed" and "will <key>"/"did <key>".
class RecordingHost : public velt::TrustPolicyHost {
  public:
    velt::ConnectionStatus vpnStatus() const override { return status; }
    velt::ConnectionReason connectReason() const override { return reason; }
    bool hasCredentials() const override { return signedIn; }
    void setVpnStatus(velt::ConnectionStatus value) override {
        status = value;
        log.push_back("status " + std::to_string(value));
    }
    void setBackgroundRefreshing(bool refreshing) override {
        log.push_back(refreshing ? "refreshing" : "refreshed");
    }
    void refreshDevice(std::function<void()> completion) override {
        log.push_back("refresh");
        // The completion is held, not run. A second refresh before the test runs it replaces the
        // earlier one.
        pendingRefresh = std::move(completion);
    }
    bool startVPN(velt::ConnectionReason why) override {
        log.push_back("start " + std::to_string(why));
        // On a refused start, `status` drops to kOff and `reason` keeps its previous value.
        if (startSucceeds) {
            status = velt::ConnectionCodes::kConnecting;
            reason = why;
        } else {
            status = velt::ConnectionCodes::kOff;
        }
        return startSucceeds;
    }
    void stopVPN(velt::ConnectionReason why) override {
        log.push_back("stop " + std::to_string(why));
        status = velt::ConnectionCodes::kOff;
    }
    std::optional<plat::Error> lockInterface(const std::optional<std::string>& ifname) override {
        // A null name records "unlock", and "en1" records "lock en1". The entry is logged even
        // when `lockRefused` makes the call fail.
        log.push_back(ifname ? "lock " + *ifname : "unlock");
        if (lockRefused)
            return plat::Error("VeltDomain", 1, {});
        return std::nullopt;
    }
    void willChangeValueForKey(std::string_view key) override {
        log.push_back("will " + std::string(key));
    }
    void didChangeValueForKey(std::string_view key) override {
        log.push_back("did " + std::string(key));
    }

    // The log without the property announcements.
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const auto& entry : log) {
            // `rfind(prefix, 0) == 0` tests for a leading prefix, so "did status" is dropped while
            // "stop 4" and "status 7" are kept.
            if (entry.rfind("will ", 0) != 0 && entry.rfind("did ", 0) != 0)
                out.push_back(entry);
        }
        return out;
    }

    velt::ConnectionStatus status = velt::ConnectionCodes::kOff;
    velt::ConnectionReason reason = velt::ConnectionCodes::kReasonManual;
    bool signedIn = true;
    // When false, `startVPN` answers false and leaves the status off, so tests can drive the
    // policy's failed-start path.
    bool startSucceeds = true;
    bool lockRefused = false;
    std::function<void()> pendingRefresh;
    std::vector<std::string> log;
};

struct Settings {
    bool trustNonWiFi = false;
    bool trustWiFiWithPassword = false;
    // Stored when not empty (the registered default is the empty list).
    std::vector<std::string> trustedNames;
    bool autoconnect = true;
    bool overvelt = false;
};

inline void apply(plat::UserDefaults& defaults, const Settings& s) {
    defaults.setObject(Value(s.trustNonWiFi), velt::kDefaultTrustNonWiFi);
    defaults.setObject(Value(s.trustWiFiWithPassword), velt::kDefaultTrustWiFiWithPassword);
    // An empty list removes the key rather than storing an empty array, so the registered default
    // applies.
    if (!s.trustedNames.empty()) {
        Value::Array names(s.trustedNames.begin(), s.trustedNames.end());
        defaults.setObject(Value(names), velt::kDefaultTrustedWiFiNetworkNames);
    } else {
        defaults.removeObjectForKey(velt::kDefaultTrustedWiFiNetworkNames);
    }
    defaults.setObject(Value(s.autoconnect), velt::kDefaultAutoconnectOnUntrusted);
    defaults.setObject(Value(s.overvelt), velt::kDefaultOvervelt);
}

}  // namespace testsupport
