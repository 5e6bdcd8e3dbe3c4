#pragma once
// VeltD: veltd's daemon object. It serves the VeltDaemon protocol for the application, tracks the
// client connections (and ends the process when the last one has been gone for the idle delay),
// writes the OpenVPN configuration, verifies the network's trust anchor and starts OpenVPN. Its
// TunnelEvents is the plug-in server's delegate: it handles the tunnel's up and down reports and
// keeps the routing exceptions the application sets.
//
// Who may call: the listening sockets are served through a gate (see ClientCheck) that lets in
// only root or the active local session's user running the signed application; everything below
// assumes a checked client. Every value that reaches an OpenVPN directive, a path or a URL is
// validated at startOpenVPN; a bad one fails the start through the agent's
// startVpnFailedWithError and nothing is written.
//
// Crash consistency: veltd's own changes (exception routes, the proxy overlay, the packet filter's
// enable reference) are recorded in its change journal before they are made. At start it first
// undoes what a dead predecessor left (its journal, and the journals of OpenVPN processes that
// ended without a down), gives back a dead holder's packet-filter reference, and watches the
// OpenVPN it started (or found running) through a pidfd: when that ends without a down report, the
// plug-in's journal is undone and the tunnel counts as down.
//
// The end of each OpenVPN it started is reported to the agent of that start (tunnelUndone) once
// the process has exited, its tunnel's down has been handled (at once when the down report came
// first, else when the short wait for a report ends) and the state daemon has applied the DNS
// entity the plug-in put back to the system's resolver (its record of what it applied matches the
// primary service's entity; bounded by kResolverSettleLimit), so the application can tell when
// the machine is back as it was.
//
// Threading: one thread, the one that made the object (asserted in debug builds). Every method,
// the timers and the completions run on the run loop given at construction (veltd's main loop).
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plat/clock.h"
#include "plat/error.h"
#include "plat/result.h"
#include "plat/rpc.h"
#include "plat/run_loop.h"
#include "plat/thread_owner.h"
#include "plat/unique_fd.h"
#include "plat/value.h"
#include "velt/ChangeJournal.h"
#include "velt/OpenVPNConfiguration.h"
#include "velt/SCDynamicStore.h"
#include "velt/VeltDaemonProtocol.h"
#include "veltd/Collaborators.h"
#include "veltd/OpenVPN.h"
#include "veltd/StartParameters.h"
#include "veltd/TunnelEvents.h"

namespace velt {

class Logger;
class RoutingSocket;

class VeltD final : public VeltDaemon, public std::enable_shared_from_this<VeltD> {
  public:
    static constexpr double kIdleExitSeconds = 10.0;
    // How long the report of a tunnel's end waits for the resolver to be put back.
    static constexpr plat::Duration kResolverSettleLimit = std::chrono::seconds(2);

    struct Dependencies {
        // veltd's change journal, shared by the components below (declared first: it outlives
        // them). Null records nothing and recovers nothing (tests).
        std::unique_ptr<ChangeJournal> journal;
        std::unique_ptr<SCDynamicStore> dynamicStore;  // session "VeltD"; may be null in tests
        std::unique_ptr<PfManager> pfManager;
        std::unique_ptr<PluginServer> pluginServer;
        std::unique_ptr<ProxyManager> proxyManager;
        std::unique_ptr<PrivilegedDiagnostics> diagnostics;
        std::unique_ptr<AnchorService> anchorService;
        // Carries the exception routes; not owned, outlives the object.
        // RoutingSocket::sharedSocket() in production; null sends no route.
        RoutingSocket* routingSocket = nullptr;
        OpenVPN::Settings launcher;
        std::string anchorCacheFolder;  // Paths::map("/Library/Application Support/Velt/a")
        std::string configFolder;       // Paths::daemonTemporary()
        std::string openvpnLogPath;     // Paths::system(Theme::veltLogPath())
        // The state daemon's record of what it applied (plat::SetupApplier::defaultStateFile());
        // empty: the resolver is not awaited.
        std::string applierStateFile;
        plat::Duration idleDelay = plat::seconds(kIdleExitSeconds);
        // What `terminate` does: SIGTERM to the own process in production.
        std::function<void()> terminateAction;
        // Makes sure the system user "veltproxy" exists before a lock rule names it (the verified
        // user-directory tool in production); empty does nothing.
        std::function<void()> ensureProxyUser;
        Logger* logger = nullptr;       // Logger::veltD()
        plat::RunLoop* loop = nullptr;  // the main loop
    };
    // Makes the object; runs the start-up of its components in order (dynamic store, client
    // tracking, plug-in server, proxy manager and its clean-up, packet filter and its set-up).
    static std::shared_ptr<VeltD> create(Dependencies dependencies);
    ~VeltD() override;

    // ---- VeltDaemon ----
    void setLoggingUid(std::uint32_t uid) override;
    void setAgentBundlePath(const std::optional<std::string>& path) override;
    void setAgentDefaults(std::shared_ptr<AgentDefaults> defaults) override;
    void setOpenvpnManagementSocket(const std::optional<std::string>& path) override;
    std::optional<plat::Error> lockInterface(
        const std::optional<std::string>& interfaceName) override;
    std::optional<plat::Error> allowTrafficTo(const std::vector<std::string>& hosts) override;
    std::optional<plat::Error> stopAllowingTrafficTo(
        const std::vector<std::string>& hosts) override;
    void setRoutingExceptions(const std::vector<std::string>& exceptions) override;
    void setTargetFQDN(const std::optional<std::string>& fqdn, std::int32_t port,
                       const std::optional<std::string>& protocol,
                       const std::optional<std::string>& cipher,
                       const std::optional<std::string>& digest) override;
    void setVPNPluginPath(const std::optional<std::string>& pluginPath,
                          const std::optional<std::string>& managementPath) override;
    void setLogLevel(std::int32_t level) override;
    // Each takes the archive of an array of strings; an absent or unreadable archive stores none.
    void setAnchors(const std::optional<plat::Value::Data>& archive) override;
    void setCertificates(const std::optional<plat::Value::Data>& archive) override;
    void setCertPrivateKey(const std::optional<plat::Value::Data>& archive) override;
    void setExtras(const std::optional<plat::Value::Data>& archive) override;
    void setCRLPath(const std::optional<std::string>& path) override;
    void startOpenVPN(std::shared_ptr<VeltAgent> agent) override;
    void resetConfigParameters() override;
    // An absent anchor is refused (logged "Anchor set is nil"); the stored values stay.
    void setAnchorVerification(const std::optional<plat::Value::Data>& anchor,
                               const std::optional<std::string>& networkID) override;
    plat::Result<plat::Value> systemDiagnostics() override;
    void resetVPNLogs() override;
    void terminate() override;

    // ---- OpenVPN start and anchor check ----
    // The directive list; an error when a parameter fails validation (nothing is built then).
    plat::Result<std::vector<OpenVPNParameter>> openVPNConfigParameters();
    void startOpenVPNWithConfig(std::shared_ptr<OpenVPNConfiguration> config,
                                std::shared_ptr<VeltAgent> agent);
    // "<cache folder>/<network id>.der"; nullopt without a valid network id.
    std::optional<std::string> anchorPath() const;
    // `handler` runs once with the result, or never when the check is abandoned (no anchor or id).
    // At most one download per network runs at a time; later checks of that network wait for its
    // answer.
    void anchorVerification(std::shared_ptr<VeltAgent> agent, std::function<void(bool)> handler);
    void cacheAnchor();

    // ---- client tracking ----
    // Serves a listening socket (taken over); each accepted connection must pass `gate` (see
    // ClientCheck); a null gate lets every peer in (tests).
    void vendOnSocket(int listeningFd, plat::rpc::Listener::Gate gate);
    // The connection-initialised event of an accepted client connection.
    void clientConnectionInitialised(const std::shared_ptr<plat::rpc::Connection>& connection);
    void checkForIdle();
    std::size_t clientCount() const { return clients_.size(); }
    bool isTerminationScheduled() const { return idleTermination_.isPending(); }

    // Removes every OpenVPN configuration file in veltd's folder (and the current one): they hold
    // the private key, and nothing reads them once OpenVPN has exited. Called at start (for what an
    // earlier veltd left), at the tunnel's down report, and when a start ends without OpenVPN;
    // all but `keepPath` (a start's that no OpenVPN has read yet).
    void removeOpenVPNConfigurations(const std::string& keepPath = std::string());

    // Clean-up for termination: unlock, release the packet filter, flush the table, reset the
    // proxies and write them back at once.
    void cleanUpForTermination();

    // ---- the OpenVPN that veltd started ----
    // Watches the OpenVPN named in the pid file; while the pid file does not yet name a running
    // OpenVPN, undoes the journals of dead OpenVPNs and tries again every 100 ms, `attempts` times.
    // When the tunnel is up meanwhile, its OpenVPN ended unwatched: that end is handled as a
    // watched one's (after the same delay, unless a running OpenVPN is found by then).
    void watchOpenVPN(int attempts);
    // The watched OpenVPN `pid` has ended: its plug-in's journal is undone when it left one, and
    // when no down report came the tunnel counts as down. Nothing for a pid no longer watched.
    // `starting`: called by a start that has just started the next OpenVPN.
    void openVPNEnded(pid_t pid, bool starting = false);
    pid_t watchedOpenVPN() const { return watchedOpenVPN_; }

    // The plug-in server's delegate: the tunnel's up and down reports.
    TunnelEvents& tunnelEvents() { return *tunnelEvents_; }

    // Read access for tests and diagnostics.
    const std::set<std::string>& routingExceptions() const {
        return tunnelEvents_->routingExceptions();
    }
    bool connected() const { return tunnelEvents_->connected(); }
    const std::optional<SockaddrData>& defaultGateway() const {
        return tunnelEvents_->defaultGateway();
    }
    const std::shared_ptr<OpenVPNConfiguration>& config() const { return config_; }
    std::optional<std::uint32_t> loggingUid() const { return loggingUid_; }
    const std::optional<AgentBundle>& agentBundle() const { return agentBundle_; }
    const StartParameters& parameters() const { return params_; }

    static const std::set<std::string>& allowedRoutingExceptions();

  private:
    explicit VeltD(Dependencies dependencies);
    void start();
    Logger& log() const { return *deps_.logger; }
    std::optional<plat::Error> validateParameters() const;
    void reportStartFailure(const std::shared_ptr<VeltAgent>& agent, const plat::Error& error);
    void removeSupersededConfig(const std::string& keepPath);
    // Once the last client has gone while no OpenVPN of ours runs: the configurations written
    // for it.
    void removeUnstartedConfigurations();
    // The pid file, when it still names the ended OpenVPN `pid`.
    void removeEndedOpenVPNPidFile(pid_t pid);
    void recoverLeftovers();
    ChangeJournal::UndoTools undoTools();
    void stopWatchingOpenVPN();
    // Watches `pid` (its pidfd given) in place of any OpenVPN watched before.
    void watchProcess(pid_t pid, plat::UniqueFd pidfd);
    // After an up report, while no OpenVPN is watched: watches the OpenVPN that sent it.
    void watchReportingOpenVPN();
    void unwatchedOpenVPNEnded();
    // Runs after every handled down: an OpenVPN seen to end while its down report was awaited is
    // handled now; without a journal (nothing is watched) the down itself is the end.
    void tunnelDownHandled();
    // Tells the agent of the OpenVPN that ran that it has ended and its tunnel is undone (once),
    // when the resolver is back.
    void reportTunnelUndone();
    // The state daemon has applied the primary service's DNS entity as it stands now (the
    // servers it records as applied are the entity's; none for none). True without a store or a
    // record to compare.
    bool resolverSettled() const;
    // Watches the state daemon's record (its folder, through inotify) and the limit while ends
    // wait to be reported.
    void watchResolverRecord();
    // Reports the waiting ends when the resolver is back, or `atLimit` in any case; then the
    // watch goes.
    void settleResolverWait(bool atLimit);
    // Without a down report from the OpenVPN that ended, an up tunnel counts as down.
    void downWithoutReport();

    plat::ThreadOwner owner_{"VeltD"};
    Dependencies deps_;
    std::set<std::shared_ptr<plat::rpc::Listener>> connections_;
    std::set<std::shared_ptr<plat::rpc::Connection>> clients_;
    plat::RunLoop::PerformHandle idleTermination_;

    std::optional<std::uint32_t> loggingUid_;
    std::optional<AgentBundle> agentBundle_;
    // The check of the bundle's plug-in and OpenVPN started when the parameters of a start came
    // (OpenVPN::checkAhead), which a start waits for; it ends before veltd does.
    std::future<void> checkAhead_;
    std::shared_ptr<AgentDefaults> agentDefaults_;
    std::optional<std::string> openvpnManagementSocket_;
    // Holds the tunnel state and the routing exceptions; built from deps_, so declared after it.
    std::shared_ptr<TunnelEvents> tunnelEvents_;
    std::shared_ptr<OpenVPNConfiguration> config_;
    // config_ is of a start still checking the anchor: no OpenVPN has read it yet.
    bool startPending_ = false;
    // The checks waiting for the anchor download under way for a network: the anchor each start
    // sent, and its handler.
    struct AnchorWaiter {
        plat::Value::Data anchor;
        std::function<void(bool)> handler;
    };
    std::map<std::string, std::vector<AnchorWaiter>> anchorDownloads_;
    StartParameters params_;

    pid_t watchedOpenVPN_ = 0;
    plat::UniqueFd openvpnPidfd_;
    std::unique_ptr<plat::FdSource> openvpnSource_;
    plat::RunLoop::PerformHandle openvpnWatchRetry_;
    plat::RunLoop::PerformHandle openvpnEnded_;
    // The agent of the start whose OpenVPN runs, until its end is reported.
    std::shared_ptr<VeltAgent> openvpnAgent_;
    // The agents whose OpenVPN's end waits for the resolver, in the order the ends came.
    std::vector<std::shared_ptr<VeltAgent>> undoneWaiting_;
    plat::UniqueFd applierWatch_;
    std::unique_ptr<plat::FdSource> applierSource_;
    plat::RunLoop::PerformHandle resolverLimit_;
};

}  // namespace velt
