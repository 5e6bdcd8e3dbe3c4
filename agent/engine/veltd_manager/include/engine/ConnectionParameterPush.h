#pragma once
// The connection parameters sent to veltd before every start of OpenVPN: the management socket,
// the endpoint of the current target, the plug-in, the log level, and the current network's
// anchors, certificate chain, private key, extra certificates and revocation list.
//
// A failure is logged as an error through the framework logger (class "QLNVPNManager") with its
// text. Calls already sent stay with veltd. Main thread (the store's context is the main thread's).
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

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

// The keychain's part of the parameters: the bytes of the current network's anchors,
// intermediates and extras and its private key. Read ahead while the device update waits on the
// service (readConnectionKeyMaterial), the push takes it only while the network still names the
// same items and this process has changed nothing in the keychain since the reads began
// (plat::keychain::changeCount()); otherwise the push reads the keychain itself.
struct ConnectionKeyMaterial {
    // The anchors', intermediates' and extras' names, in that order, and their bytes (nullopt:
    // not in the keychain).
    std::vector<std::string> names;
    std::vector<std::optional<std::vector<std::uint8_t>>> chain;
    std::optional<std::string> keyPairName;
    std::optional<std::vector<std::uint8_t>> privateKey;
    std::uint64_t keychainChanges = 0;
};

struct ConnectionParameterPushInputs {
    VeltdManager* link = nullptr;
    QLKCoreDataManager* store = nullptr;
    // "PreferTCP" and "OpenVPNLoggingLevel".
    const plat::UserDefaults* defaults = nullptr;
    // The management server's socket path.
    std::string managementSocketPath;
    // The bundle's "veltvpn.so" (bundledPluginPath()).
    std::string pluginPath;
    // What readConnectionKeyMaterial() read ahead, if anything.
    std::optional<ConnectionKeyMaterial> keyMaterial;
};

// Key material whose keychain reads are under way on background threads.
struct PendingKeyMaterial {
    ConnectionKeyMaterial named;  // what is read: names, key pair name, the change count
    std::future<std::vector<std::optional<std::vector<std::uint8_t>>>> chain;
    std::future<std::optional<std::vector<std::uint8_t>>>
        privateKey;  // none without a key pair name
    // Waits for the reads (each ends by the keychain's own time-out). Once.
    ConnectionKeyMaterial take();
};

// Starts reading the current network's key material: what the network names is taken now, the
// reads run on background threads meanwhile. nullopt when the store has no current network with
// a certificate record. Main thread.
std::optional<PendingKeyMaterial> readConnectionKeyMaterial(QLKCoreDataManager& store);

// "<bundle>/Contents/MacOS/veltvpn.so" of the running program ("" outside a bundle).
std::string bundledPluginPath();

// Sends the parameters (setVeltDParameters). The link is made again first when veltd has gone,
// and once more when it dies during the push; at most one link is made per push.
ConnectionParameterPushResult pushConnectionParameters(const ConnectionParameterPushInputs& inputs);

}  // namespace velt
