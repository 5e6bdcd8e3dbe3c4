#pragma once
// The connection parameters sent to veltd before every start of OpenVPN: the management socket,
// the endpoint of the current target, the plug-in, the log level, and the current network's
// anchors, certificate chain, private key, extra certificates and revocation list.
//
// A failure is logged as an error through the framework logger (class "QLNVPNManager") with its
// text. Calls already sent stay with veltd. Main thread (the store's context is the main thread's).
#include <optional>
#include <string>

namespace plat {
class UserDefaults;
}

namespace velt {

class QLKCoreDataManager;
class VeltdManager;

struct ConnectionParameterPushResult {
    enum class Status {
        Pushed,
        // The stored network cannot be connected as it is (no endpoint, a missing anchor,
        // certificate or key, ...): the controller rebuilds the stored device.
        InvalidParameters,
        // veltd could not be reached, or a call could not be sent (the link died, the 5.0 s
        // request time-out); nothing says the stored device is at fault.
        HelperNotReachable,
    };
    Status status = Status::Pushed;
    // The failure text as logged ("Anchors are nil", "helper not reachable", ...); "" when pushed.
    std::string failure;
    // The host (name or address) of the endpoint sent to veltd; nullopt when none was sent.
    std::optional<std::string> endpointHost;

    bool ok() const { return status == Status::Pushed; }
};

// The failure text when veltd cannot be reached.
inline constexpr const char* kHelperNotReachable = "helper not reachable";

struct ConnectionParameterPushInputs {
    VeltdManager* link = nullptr;
    QLKCoreDataManager* store = nullptr;
    // "PreferTCP" and "OpenVPNLoggingLevel".
    const plat::UserDefaults* defaults = nullptr;
    // The management server's socket path.
    std::string managementSocketPath;
    // The bundle's "veltvpn.so" (bundledPluginPath()).
    std::string pluginPath;
};

// "<bundle>/Contents/MacOS/veltvpn.so" of the running program ("" outside a bundle).
std::string bundledPluginPath();

// Sends the parameters (setVeltDParameters). The link is made again first when veltd has gone,
// and once more when it dies during the push; at most one link is made per push.
ConnectionParameterPushResult pushConnectionParameters(const ConnectionParameterPushInputs& inputs);

}  // namespace velt
