#pragma once
// One end-to-end tunnel setting for veltd tests and the demo: client and server network
// namespaces, the network-state publisher (velt-scstored) running in the client namespace as on
// every installed machine (it also applies the tunnel's DNS, IPv6 and proxies to the client
// namespace: the resolver file "<root>/etc/resolv.conf", the namespace's IPv6 settings, and the
// desktop proxy settings of the console user root, whose session bus is a private dbus-daemon at
// "<root>/run/user/0/bus" with its home "<root>/root"), a DNS server on each side of the tunnel in
// the server namespace (the outer network's, named by the resolver file, and the tunnel's), a real
// OpenVPN server with a test CA (made now, or the one given), the fake service serving the network
// anchor (bound on loopback inside the client namespace), veltd socket-activated in the client
// namespace with its root prefix in a temporary tree (or veltd and veltproxyd started from the
// units an installer put into that tree, see SessionOptions::helpersFromInstalledUnits), and the
// application's side of the link: the root proxy, an exported VeltAgent and defaults object, the
// management listener.
//
// Everything is torn down by the destructor in reverse order, with bounded waits: the link, veltd,
// the OpenVPN that veltd started (through its pid file), the server, the namespaces and the files.
//
// Threading: the test thread. The link is scheduled on the test thread's run loop; pumpUntil()
// serves it while waiting, so veltd's callbacks arrive on this thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture/child_process.h"
#include "fixture/dns_responder.h"
#include "fixture/management_listener.h"
#include "fixture/network_namespaces.h"
#include "fixture/openvpn_pki.h"
#include "fixture/openvpn_server.h"
#include "fixture/service_server.h"
#include "plat/error.h"
#include "plat/rpc.h"
#include "plat/value.h"
#include "testsupport/machine_lock.h"
#include "testsupport/wait.h"
#include "velt/VeltDaemonProtocol.h"

namespace e2e {

// Prints a step of the run when QUILLON_E2E_VERBOSE is set (the demo's narration).
void say(const std::string& text);

// The "veltproxy" system user that veltd (or veltproxyd) makes when it is missing: removed again,
// with its group, when it did not exist at construction, so the host is left as it was. Holds the
// machine-wide lock on that user for its whole life, so suites of other checkouts running at the
// same time neither see the user vanish nor remove it under this one.
class ProxyUserCleanup {
  public:
    ProxyUserCleanup();
    ~ProxyUserCleanup();
    ProxyUserCleanup(const ProxyUserCleanup&) = delete;
    ProxyUserCleanup& operator=(const ProxyUserCleanup&) = delete;

  private:
    testsupport::MachineLock lock_{testsupport::kProxyUserLock};
    bool existed_;
};

// Removes the "veltproxy" user and its group (call with the machine-wide lock on that user held).
void removeProxyUser();

// The application's callback object as veltd sees it: records the calls it gets.
class RecordingAgent final : public velt::VeltAgent {
  public:
    struct Call {
        std::string method;
        std::optional<plat::Error> error;  // the argument (null crosses as nullopt)
    };
    void startVpnFailedWithError(const std::optional<plat::Error>& error) override;
    void invalidAnchorProvided(const plat::Error& error) override;
    void tunnelUndone() override;
    std::vector<Call> calls() const;

  private:
    void record(Call call);
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// The application's defaults object: "UseHTTPProxy" reads `useHTTPProxy`, every other key NO.
class FixedDefaults final : public velt::AgentDefaults {
  public:
    explicit FixedDefaults(bool useHTTPProxy = false) : useHTTPProxy_(useHTTPProxy) {}
    bool boolForKey(const std::string& key) override;

  private:
    bool useHTTPProxy_;
};

struct SessionOptions {
    // The bundle the application announces (setAgentBundlePath); the build's bundle by default.
    std::optional<std::string> agentBundlePath;
    // What the service answers for the anchor; the test CA's DER bytes by default.
    std::optional<std::vector<std::uint8_t>> servedAnchor;
    double idleSeconds = 2.0;
    // What the OpenVPN server pushes.
    fixture::OpenVPNServerOptions server;
    // The application's "UseHTTPProxy" default as veltd reads it through the link.
    bool useHTTPProxy = false;
    // Further "NAME=value" settings for veltd (and the tools it runs), e.g. VELT_TOOL_PFCTL.
    std::vector<std::string> veltdEnvironment;
    // The two DNS servers (off for a test whose own peer serves port 53 in the server namespace).
    bool dnsServers = true;
    // The test CA (server and client certificates) the session uses; null: one made for it.
    std::shared_ptr<const fixture::OpenVPNPki> pki;
    // The temporary root tree in memory (/dev/shm), as veltd's /run folder is on an installed
    // system: timings then match production rather than the disk under /tmp.
    bool rootInMemory = false;
    // veltd (and veltproxyd) are not started from the build's bundle: they are started from the
    // units an installer put into the root, with startInstalledHelpers().
    bool helpersFromInstalledUnits = false;
};

// The service emulator's seed for the session's network: one verified account, the network
// (kNetworkID) whose root is the session's test CA, so the device certificates the service issues
// and the OpenVPN server's certificate trust each other, and one target ("Test server", Zurich).
// The target lists a TCP endpoint first (nothing listens there): without "PreferTCP" the UDP one,
// the OpenVPN server, must be chosen.
std::string serviceSeed(const fixture::OpenVPNPki& pki, const std::string& user,
                        const std::string& password, const std::string& targetID);
// The same account and network with `targets` (the service's target objects) instead.
std::string serviceSeedWithTargets(const fixture::OpenVPNPki& pki, const std::string& user,
                                   const std::string& password, const nlohmann::json& targets);

// "Key=value" lines of a systemd unit file, by key (sections and comments skipped).
std::map<std::string, std::string> unitSettings(const std::string& path);

class VeltdSession {
  public:
    static constexpr const char* kNetworkID = "e2e-network-1";
    // What the outer network's and the tunnel's DNS servers answer for every name.
    static constexpr const char* kOuterDNSAnswer = "198.51.100.1";
    static constexpr const char* kTunnelDNSAnswer = "198.51.100.2";

    // Throws std::runtime_error when a piece cannot be set up (the message says which).
    explicit VeltdSession(SessionOptions options = {});
    ~VeltdSession();
    VeltdSession(const VeltdSession&) = delete;
    VeltdSession& operator=(const VeltdSession&) = delete;

    // The build's bundle ("<build>/Quillon.app").
    static std::string buildBundlePath();
    // Empty when the tests can run here, else why not.
    static std::string unusableReason();

    // Connects to veltd's socket (starting it) and sends what the application sends when its link
    // is made: setLoggingUid, setAgentBundlePath, setAgentDefaults (by reference).
    void connect();
    // The connection parameter push, in the application's order, then startOpenVPN with the agent.
    void pushParametersAndStart();
    // The two halves of pushParametersAndStart, for a caller that times startOpenVPN on its own.
    void pushParameters();
    void startOpenVPN();
    // Closes the link (the application quitting without `terminate`).
    void disconnect();
    // Closes the link, ends veltd (if it still runs) and socket-activates a new one, as the
    // system does on the next connection after veltd died.
    void restartVeltd();
    // With SessionOptions::helpersFromInstalledUnits: true once the installer enabled the socket
    // units of both helpers in the root (their links in sockets.target.wants).
    bool installedHelpersEnabled() const;
    // Starts veltd and veltproxyd as the service manager does from their installed units: the
    // socket the socket unit names, handed to the program the service unit runs, in the client
    // namespace. A helper that runs is left alone; one that ended (veltd leaves when idle) is
    // started again, as the service manager keeps listening for it. How many it started. Throws
    // std::runtime_error when a unit is missing or veltd's socket does not appear.
    int startInstalledHelpers();

    // Serves the link on this thread until `condition` holds or `limit` passes.
    template <typename Condition>
    bool pumpUntil(Condition condition, std::chrono::milliseconds limit);

    // veltd's proxy once connect() made the link (waiting calls wait at most 60 s); null before
    // and after disconnect().
    const std::unique_ptr<velt::protocol::VeltDaemonProxy>& daemon() const { return daemon_; }
    const fixture::NetworkNamespaces& namespaces() const { return *namespaces_; }
    RecordingAgent& agent() { return *agent_; }
    fixture::ManagementListener& management() { return *management_; }
    fixture::ChildProcess& veltd() { return *veltd_; }
    fixture::ServiceServer& service() { return *service_; }
    // With SessionOptions::dnsServers only.
    const fixture::DnsResponder& outerDNS() const { return *outerDNS_; }
    const fixture::DnsResponder& tunnelDNS() const { return *tunnelDNS_; }
    // The environment of a program of the console user's desktop session (gsettings, dconf).
    std::vector<std::string> desktopEnvironment() const;
    const fixture::OpenVPNPki& pki() const { return *pki_; }
    std::string root() const { return root_->path(); }
    // The anchor cache file veltd writes for kNetworkID.
    std::string anchorCacheFile() const;
    // What the OpenVPN that veltd started has logged so far ("" before it ran).
    std::string openVPNLog() const;
    // veltd's own output and the OpenVPN log, for failure messages.
    std::string diagnostics() const;

  private:
    void startVeltd();
    // systemd-socket-activate in the client namespace for `socket` (its fd name), running `argv`
    // with veltd's environment.
    std::unique_ptr<fixture::ChildProcess> activate(const std::string& socket,
                                                    const std::string& fdName,
                                                    const std::vector<std::string>& program,
                                                    const std::string& logName) const;
    void stopOpenVPN();

    SessionOptions options_;
    std::unique_ptr<fixture::TemporaryFolder> root_;
    std::unique_ptr<fixture::NetworkNamespaces> namespaces_;
    std::shared_ptr<const fixture::OpenVPNPki> pki_;
    std::unique_ptr<fixture::OpenVPNServer> server_;
    std::unique_ptr<fixture::ChildProcess> sessionBus_;
    std::unique_ptr<fixture::ChildProcess> scstored_;
    std::unique_ptr<fixture::DnsResponder> outerDNS_;
    std::unique_ptr<fixture::DnsResponder> tunnelDNS_;
    std::unique_ptr<fixture::ServiceServer> service_;
    std::unique_ptr<fixture::ManagementListener> management_;
    std::unique_ptr<fixture::ChildProcess> veltd_;
    std::unique_ptr<fixture::ChildProcess> veltproxyd_;
    std::shared_ptr<RecordingAgent> agent_;
    std::shared_ptr<FixedDefaults> defaults_;
    std::shared_ptr<plat::rpc::Connection> connection_;
    std::unique_ptr<velt::protocol::VeltDaemonProxy> daemon_;
    std::string socketPath_;
};

}  // namespace e2e

#include "plat/run_loop.h"

template <typename Condition>
bool e2e::VeltdSession::pumpUntil(Condition condition, std::chrono::milliseconds limit) {
    return testsupport::runUntil(plat::RunLoop::current(), condition, limit,
                                 std::chrono::milliseconds(20));
}
