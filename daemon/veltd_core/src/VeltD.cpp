/*
 * Implements veltd's daemon object. It stores the start parameters that clients send, checks the
 * trust anchor against a cached or downloaded copy, starts OpenVPN, and watches the started
 * process through a pidfd. TunnelEvents receives the plug-in server's reports and calls back here
 * to watch the reporting process and to handle a tunnel's down. pfManager and proxyManager apply
 * the packet-filter and proxy state. The change journal lets a later veltd undo what a dead veltd
 * or OpenVPN left behind. Deferred loop callbacks capture weak pointers, so they do nothing once
 * the VeltD is gone. Each start's agent is told tunnelUndone only after the resolver record
 * matches the dynamic store, or after a time limit.
 */
#include "veltd/VeltD.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <climits>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "plat/interface_name.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/rpc.h"
#include "plat/sc_schema.h"
#include "plat/unique_fd.h"
#include "velt/Logger.h"
#include "velt/PluginReport.h"
#include "velt/RoutingSocket.h"
#include "velt/SCDynamicStore.h"
#include "velt/VeltDaemonProtocol.h"
#include "velt/VeltErrors.h"
#include "velt/safe_array.h"
#include "velt/settings_table.h"
#include "veltd/ParameterValidation.h"
#include "veltd/StartParameters.h"

namespace velt {

namespace {

// This code is sent with kVeltValidationErrorDomain in invalidAnchorProvided when the anchor does
// not verify.
constexpr std::int64_t kInvalidAnchorCode = 11;
// How long after the watched OpenVPN ended veltd acts on it: a down report it sent just before
// exiting is handled first.
constexpr plat::Duration kOpenVPNEndedDelay = std::chrono::milliseconds(100);
constexpr plat::Duration kOpenVPNWatchRetry = std::chrono::milliseconds(100);
// Together with the 100 ms retry, this makes a start look at the pid file once at once and then up
// to 49 more times, which covers about five seconds.
constexpr int kOpenVPNWatchAttempts = 50;

// The "openvpn." prefix matches the one that recoverLeftovers scans, so a dead OpenVPN's journal
// is found both by pid and by prefix.
std::string openVPNJournalName(pid_t pid) {
    return "openvpn." + std::to_string(pid);
}

// The process runs OpenVPN: its first argument names an "openvpn" (it runs from a sealed copy,
// so its executable has no telling name).
bool isOpenVPN(pid_t pid) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string first;
    // /proc cmdline holds the arguments separated by NULs, so reading up to the first NUL gives
    // argv[0]. Only its last path component is compared: "/x/openvpn" and "openvpn" both match,
    // but "openvpn2" does not.
    if (pid <= 0 || !std::getline(cmdline, first, '\0')) {
        return false;
    }
    const auto slash = first.rfind('/');
    return first.substr(slash == std::string::npos ? 0 : slash + 1) == "openvpn";
}

// The pid in OpenVPN's pid file when that process is running OpenVPN; 0 otherwise.
pid_t runningOpenVPN(const std::string& pidFile) {
    std::ifstream in(pidFile);
    long long pid = 0;
    // A file that is missing, empty, non-numeric, zero, negative or beyond INT_MAX gives 0. A
    // valid number must still name a process whose argv[0] is openvpn, so a pid that has been
    // reused by another program is not taken for OpenVPN.
    if (!(in >> pid) || pid <= 0 || pid > INT_MAX) {
        return 0;
    }
    return isOpenVPN(static_cast<pid_t>(pid)) ? static_cast<pid_t>(pid) : 0;
}

bool pathExists(const std::string& path) {
    struct stat st {};
    // stat follows symlinks, so a dangling link counts as missing.
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> realPath(const std::string& path) {
    char buffer[PATH_MAX];
    // This resolves symlinks and relative parts, so two spellings of the same file compare equal.
    // A path that does not exist gives nullopt.
    if (::realpath(path.c_str(), buffer) == nullptr) {
        return std::nullopt;
    }
    return std::string(buffer);
}

std::string printable(const std::optional<std::string>& text) {
    // The "(null)" text stands in for a missing value, both in logs and in the "remote" directive.
    return text.value_or("(null)");
}

std::optional<plat::Error> checkTrafficEntries(const std::vector<std::string>& hosts) {
    // Every entry is checked before the callers apply any, so one bad entry refuses the whole list
    // and nothing is added or removed.
    for (const auto& host : hosts) {
        if (!validation::isValidPermitEntry(host)) {
            return plat::Error(
                plat::kPOSIXErrorDomain, EINVAL,
                {{plat::kLocalizedDescriptionKey,
                  plat::Value("Not a host name, address or address range: \"" + host + "\"")}});
        }
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> unarchive(const std::optional<plat::Value::Data>& archive,
                                                  const char* what, Logger& logger) {
    // An absent archive clears the stored field. One that does not decode clears it too, with a
    // warning, so an earlier value never survives a bad update.
    if (!archive) {
        return std::nullopt;
    }
    auto strings = protocol::unarchiveStrings(*archive);
    if (!strings) {
        logger.warning("{}: the archive is not an array of strings; none stored", what);
    }
    return strings;
}

std::optional<plat::Value::Data> readNoFollow(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symlink, so a link placed
    // at the path is never read through.
    const plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    plat::Value::Data bytes;
    unsigned char buffer[8192];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Any read error other than EINTR discards what was read so far, so the caller sees either
        // the whole file or nothing.
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

// Fills in what a test may leave out: veltd's logger, the current loop, SIGTERM to the own process.
VeltD::Dependencies withDefaults(VeltD::Dependencies deps) {
    if (deps.logger == nullptr) {
        deps.logger = &Logger::veltD();
    }
    if (deps.loop == nullptr) {
        deps.loop = &plat::RunLoop::current();
    }
    // The launcher logs through veltd's logger unless a test gives it one of its own.
    if (deps.launcher.logger == nullptr) {
        deps.launcher.logger = deps.logger;
    }
    if (!deps.terminateAction) {
        deps.terminateAction = [] { ::kill(::getpid(), SIGTERM); };
    }
    return deps;
}

}  // namespace

const std::set<std::string>& VeltD::allowedRoutingExceptions() {
    // Only entries in this fixed set survive setRoutingExceptions; anything else a client sends is
    // dropped without an error.
    static const std::set<std::string> allowed{"17.0.0.0/8"};
    return allowed;
}

std::shared_ptr<VeltD> VeltD::create(Dependencies dependencies) {
    // start() must run only after a shared_ptr owns the object, because it can reach watchOpenVPN,
    // which uses weak_from_this(). Called from the constructor, that weak pointer would be empty.
    std::shared_ptr<VeltD> veltd(new VeltD(std::move(dependencies)));  // private constructor
    veltd->start();
    return veltd;
}

// The TunnelEvents callbacks capture a raw this, so TunnelEvents must not call them after this
// VeltD is destroyed.
VeltD::VeltD(Dependencies dependencies)
    : deps_(withDefaults(std::move(dependencies))),
      tunnelEvents_(std::make_shared<TunnelEvents>(TunnelEvents::Dependencies{
          deps_.routingSocket, deps_.proxyManager.get(),
          // The remote defaults bound their wait: an application that does not answer reads as
          // NO, as does one that never sent its defaults.
          [this] { return agentDefaults_ && agentDefaults_->boolForKey(kDefaultUseHTTPProxy); },
          deps_.logger, deps_.journal.get(),
          // OpenVPN names itself in its pid file only once its tunnel is up, by which time it may
          // already be ending: the process that reported the up is the one to watch.
          [this] { watchReportingOpenVPN(); },
          // OpenVPN reports its down as it ends the tunnel, and reads its configuration only at
          // start.
          [this] {
              // A start still checking the anchor has not run its OpenVPN yet: an earlier
              // OpenVPN's down must not take that start's configuration away.
              removeOpenVPNConfigurations(startPending_ && config_ ? config_->path()
                                                                   : std::string());
              // This runs after the configurations are removed, so that a watched OpenVPN's end
              // that was waiting for this report is finished now rather than at its timer.
              tunnelDownHandled();
          }})) {}

VeltD::~VeltD() {
    // The fd source and the pending end timer go before the pidfd is closed, so neither can fire
    // for a destroyed object.
    stopWatchingOpenVPN();
}

void VeltD::start() {
    log().setFilter(63);
    // Journals of dead processes are undone first, and only then are stale configurations and the
    // pid file cleared, so the state that the watch below sees is current.
    recoverLeftovers();
    removeOpenVPNConfigurations();
    // A pid file that names no running OpenVPN is stale. Removing it keeps later pid-file reads
    // from following a pid that has been reused.
    if (!deps_.launcher.pidFile.empty() && runningOpenVPN(deps_.launcher.pidFile) == 0) {
        ::unlink(deps_.launcher.pidFile.c_str());
    }
    // The dynamic-store session was opened with the dependencies; client tracking starts empty.
    if (deps_.pluginServer) {
        // From here on, the plug-in server's reports reach TunnelEvents.
        deps_.pluginServer->setDelegate(tunnelEvents_);
    }
    if (deps_.proxyManager) {
        deps_.proxyManager->cleanUpAtStart();
    }
    // The packet filter's set-up runs alongside the first clients; whatever touches the
    // packet filter waits for it.
    if (deps_.pfManager) {
        deps_.pfManager->beginPacketFilterSetUp();
    }
    if (deps_.journal) {
        // An OpenVPN started by an earlier veltd may still run: its end is ours to handle now.
        watchOpenVPN(1);
    }
}

// Routing and dynamic-store changes are undone through the tools set here. Any other kind of
// change reaches `other`, which can only undo a packet-filter reference change carrying a string
// token. It reports success only when releaseReference returns no error.
ChangeJournal::UndoTools VeltD::undoTools() {
    ChangeJournal::UndoTools tools;
    tools.routingSocket = deps_.routingSocket;
    tools.store = deps_.dynamicStore ? &deps_.dynamicStore->store() : nullptr;
    tools.logger = deps_.logger;
    tools.other = [this](const plat::Value& change) {
        const plat::Value* kind = change.find("kind");
        const plat::Value* token = change.find("token");
        if (!kind || *kind != plat::Value(kPfReferenceChange) || !deps_.pfManager) {
            log().error("Journal: no way to undo {}", change.description());
            return false;
        }
        if (!token || !token->asString()) {
            log().error("A dead veltd took a packet-filter reference whose token it never learnt");
            return false;
        }
        return !deps_.pfManager->releaseReference(*token->asString()).has_value();
    };
    return tools;
}

void VeltD::recoverLeftovers() {
    if (!deps_.journal) {
        return;
    }
    // Each undone journal path is logged once. A journal that cannot be undone is left for
    // recoverDeadJournals to report.
    const std::string folder = deps_.journal->folder();
    const auto tools = undoTools();
    for (const char* prefix : {"veltd.", "openvpn."}) {
        for (const auto& path : ChangeJournal::recoverDeadJournals(folder, prefix, tools)) {
            log().notice("Undid what a dead process left: {}", path);
        }
    }
}

// ---- the OpenVPN that veltd started ----

void VeltD::watchOpenVPN(int attempts) {
    // Each call replaces any pending retry, so only one chain of retries runs at a time.
    openvpnWatchRetry_.cancel();
    const pid_t pid = runningOpenVPN(deps_.launcher.pidFile);
    // The same process is already being watched; opening a second pidfd would only replace the
    // first.
    if (pid > 0 && pid == watchedOpenVPN_) {
        return;
    }
    // pidfd_open fails for a process that has already exited, and a pid of 0 gives -1 directly.
    // Both cases take the "no OpenVPN found" path below. Once it is open, the pidfd keeps
    // referring to this process even if its pid is later reused.
    plat::UniqueFd pidfd(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
    if (!pidfd) {
        // An OpenVPN that died before its pid file named it leaves a journal no watch will see.
        recoverLeftovers();
        std::weak_ptr<VeltD> weak = weak_from_this();
        if (connected() && watchedOpenVPN_ == 0 && !openvpnEnded_.isPending()) {
            // The tunnel is up, yet no OpenVPN of ours runs: the one that brought it up ended
            // before it could be watched (the daemonised OpenVPN names itself in its pid file a
            // moment after the start has returned). Its end is handled as a watched one's, unless
            // it turns out to run after all.
            openvpnEnded_ = deps_.loop->performAfter(kOpenVPNEndedDelay, [weak] {
                if (auto self = weak.lock()) {
                    self->unwatchedOpenVPNEnded();
                }
            });
        }
        // `attempts` counts the looks that are left. Starting from 50, each retry passes attempts
        // - 1, so the last look happens with 1 and schedules nothing more.
        if (attempts > 1) {
            openvpnWatchRetry_ = deps_.loop->performAfter(kOpenVPNWatchRetry, [weak, attempts] {
                if (auto self = weak.lock()) {
                    self->watchOpenVPN(attempts - 1);
                }
            });
        } else if (!connected() && watchedOpenVPN_ == 0 && !openvpnEnded_.isPending()) {
            // The OpenVPN of the last start never showed itself, and no tunnel is up.
            reportTunnelUndone();
        }
        return;
    }
    watchProcess(pid, std::move(pidfd));
}

void VeltD::watchReportingOpenVPN() {
    // Like the pid-file watch, this only runs with a journal. A process that is already watched is
    // kept.
    if (!deps_.journal || !deps_.pluginServer || watchedOpenVPN_ != 0) {
        return;
    }
    const auto pid = deps_.pluginServer->reportingProcess();
    if (!pid || !isOpenVPN(*pid)) {
        return;
    }
    // If the reporter has already exited, the open fails and nothing changes here: the pid-file
    // retries and the tunnel-down path remain.
    plat::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    if (pidfd) {
        // This is the process the pending pid-file retry is looking for, so that retry is no
        // longer needed.
        openvpnWatchRetry_.cancel();
        watchProcess(*pid, std::move(pidfd));
    }
}

void VeltD::watchProcess(pid_t pid, plat::UniqueFd pidfd) {
    // An earlier watch is dropped first, so at most one OpenVPN is watched.
    stopWatchingOpenVPN();
    watchedOpenVPN_ = pid;
    openvpnPidfd_ = std::move(pidfd);
    std::weak_ptr<VeltD> weak = weak_from_this();
    // A pidfd becomes readable when its process exits.
    openvpnSource_ = deps_.loop->addFd(
        openvpnPidfd_.get(), plat::kReadable,
        [weak, pid](std::uint32_t) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // A pidfd stays readable after the process exits, so the source is dropped to stop
            // further calls.
            self->openvpnSource_.reset();
            if (!self->connected()) {
                // No down report is awaited: its tunnel was undone already, or never came up.
                self->openVPNEnded(pid);
                return;
            }
            // While the tunnel is up, the end is delayed so that a down report sent just before
            // exit is handled first. tunnelDownHandled completes the end early when that report
            // arrives.
            self->openvpnEnded_ = self->deps_.loop->performAfter(kOpenVPNEndedDelay, [weak, pid] {
                if (auto again = weak.lock()) {
                    again->openVPNEnded(pid);
                }
            });
        },
        plat::kCommonRunLoopModes);
    log().info("Watching OpenVPN, process {}", pid);
}

void VeltD::stopWatchingOpenVPN() {
    // The source and the timer go before the pidfd is closed, so the loop never polls a closed
    // descriptor.
    openvpnSource_.reset();
    openvpnEnded_.cancel();
    openvpnPidfd_.reset();
    watchedOpenVPN_ = 0;
}

void VeltD::openVPNEnded(pid_t pid, bool starting) {
    owner_.check("openVPNEnded");
    // Calls for any pid other than the watched one do nothing. This covers late timers and
    // handlers of an earlier process.
    if (pid <= 0 || pid != watchedOpenVPN_) {
        return;
    }
    stopWatchingOpenVPN();
    log().notice("OpenVPN (process {}) has ended", pid);
    // When `starting` is true, the new OpenVPN may not have written its pid file yet, so the file
    // is left to it.
    if (!starting) {
        removeEndedOpenVPNPidFile(pid);
    }
    if (deps_.journal) {
        // The path is the folder plus "openvpn.<pid>.journal". recoverIfDead undoes only what that
        // process left recorded.
        const std::string path =
            deps_.journal->folder() + "/" + openVPNJournalName(pid) + ".journal";
        if (ChangeJournal::recoverIfDead(path, undoTools())) {
            log().warning("OpenVPN ended without undoing its tunnel; undid it from its journal");
        }
    }
    // The tunnel is counted as down first, and only then is the agent told that it is undone.
    downWithoutReport();
    reportTunnelUndone();
}

void VeltD::unwatchedOpenVPNEnded() {
    owner_.check("unwatchedOpenVPNEnded");
    // This re-checks when the timer fires. If a watch has started meanwhile, or the pid file now
    // names a running OpenVPN, the earlier guess was wrong and nothing happens.
    if (watchedOpenVPN_ != 0 || runningOpenVPN(deps_.launcher.pidFile) != 0) {
        return;
    }
    if (connected()) {
        log().notice("The OpenVPN that brought the tunnel up ended before it was watched");
    }
    recoverLeftovers();
    downWithoutReport();
    reportTunnelUndone();
}

void VeltD::downWithoutReport() {
    // This does nothing when no tunnel is up, so an end that follows a real down report adds no
    // second one.
    if (connected()) {
        log().warning("OpenVPN ended without a down report; the tunnel counts as down");
        tunnelEvents_->pluginServerDown({}, {});
    }
}

void VeltD::tunnelDownHandled() {
    // A pending end timer means the watched process has already exited and was waiting for this
    // report.
    if (watchedOpenVPN_ != 0 && openvpnEnded_.isPending()) {
        // The watched OpenVPN has exited and this was the report its end was waiting for.
        openVPNEnded(watchedOpenVPN_);
    } else if (!deps_.journal) {
        reportTunnelUndone();
    }
}

void VeltD::reportTunnelUndone() {
    // The exchange takes the current start's agent once; later calls find nullptr and do nothing.
    // For example, openVPNEnded and a following tunnel-down report together queue the agent only
    // once.
    if (auto agent = std::exchange(openvpnAgent_, nullptr)) {
        undoneWaiting_.push_back(std::move(agent));
        // Only the first waiter starts the resolver watch; later ones share it.
        if (undoneWaiting_.size() == 1) {
            watchResolverRecord();
        }
        // This checks at once, so the agent is told immediately when the resolver already matches.
        settleResolverWait(false);
    }
}

void VeltD::watchResolverRecord() {
    std::weak_ptr<VeltD> weak = weak_from_this();
    // This limit is always set, so the waiters are told even when the record never changes or no
    // state file is configured.
    resolverLimit_ = deps_.loop->performAfter(kResolverSettleLimit, [weak] {
        if (auto self = weak.lock()) {
            self->settleResolverWait(true);
        }
    });
    if (deps_.applierStateFile.empty() || !deps_.dynamicStore) {
        return;
    }
    // The state daemon replaces its record whole (a rename into its folder) after each update.
    const std::string folder = std::filesystem::path(deps_.applierStateFile).parent_path();
    applierWatch_ = plat::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!applierWatch_ || ::inotify_add_watch(applierWatch_.get(), folder.c_str(),
                                              IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE) < 0) {
        // No folder: no state daemon has applied anything to wait for.
        applierWatch_.reset();
        return;
    }
    applierSource_ = deps_.loop->addFd(
        applierWatch_.get(), plat::kReadable,
        [weak](std::uint32_t) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // The nonblocking reads drain every queued event, so the descriptor is not readable
            // again for the same events. Each change only triggers a recheck; the events
            // themselves are not looked at.
            alignas(inotify_event) char events[4096];
            while (::read(self->applierWatch_.get(), events, sizeof events) > 0) {
            }
            self->settleResolverWait(false);
        },
        plat::kCommonRunLoopModes);
}

void VeltD::settleResolverWait(bool atLimit) {
    if (undoneWaiting_.empty()) {
        return;
    }
    const bool settled = resolverSettled();
    // Before the limit, only a settled resolver ends the wait. At the limit, the waiters are told
    // anyway, with a warning.
    if (!settled && !atLimit) {
        return;
    }
    if (!settled) {
        log().warning(
            "The resolver was not put back within {} ms of the tunnel's end",
            std::chrono::duration_cast<std::chrono::milliseconds>(kResolverSettleLimit).count());
    }
    // The timer and the folder watch end here, so a later tunnel's wait starts fresh in
    // watchResolverRecord.
    resolverLimit_.cancel();
    applierSource_.reset();
    applierWatch_.reset();
    // The waiting list is emptied before the agents are called, so an agent call that leads back
    // here finds nothing to settle twice.
    for (auto& agent : std::exchange(undoneWaiting_, {})) {
        log().info("OpenVPN has ended and its tunnel is undone");
        agent->tunnelUndone();
    }
}

bool VeltD::resolverSettled() const {
    // With no state file or no dynamic store, there is nothing to compare, and the wait ends at
    // once.
    if (deps_.applierStateFile.empty() || !deps_.dynamicStore) {
        return true;
    }
    auto strings = [](const plat::Value* list) {
        std::vector<std::string> out;
        if (list && list->asArray()) {
            for (const auto& item : *list->asArray()) {
                if (item.asString()) {
                    out.push_back(*item.asString());
                }
            }
        }
        return out;
    };
    // This compares the primary DNS servers in the dynamic store with the record's dns.servers
    // list, in order. A missing setup, record or key gives an empty list. For example, when the
    // store has no DNS setup and the record is unreadable, both lists are empty and the resolver
    // counts as settled.
    std::vector<std::string> wanted;
    if (const auto dns = deps_.dynamicStore->primaryDNSSetup()) {
        const auto servers = dns->find(std::string(plat::kSCPropNetDNSServerAddresses));
        wanted = strings(servers == dns->end() ? nullptr : &servers->second);
    }
    std::vector<std::string> applied;
    if (const auto bytes = readNoFollow(deps_.applierStateFile)) {
        const auto record = plat::fromJson(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        const plat::Value* dns = record ? record->find("dns") : nullptr;
        applied = strings(dns ? dns->find("servers") : nullptr);
    }
    return applied == wanted;
}

// ---- VeltDaemon ----

void VeltD::setLoggingUid(std::uint32_t uid) {
    owner_.check("setLoggingUid");
    loggingUid_ = uid;
    // The uid is also stored in the logger under "ReadUID".
    log().setIntValue(static_cast<int>(uid), "ReadUID");
    log().info("Logging initialized");
}

void VeltD::setAgentBundlePath(const std::optional<std::string>& path) {
    owner_.check("setAgentBundlePath");
    // A path with no bundle behind it clears the bundle and is logged; a missing path clears it
    // silently.
    agentBundle_ = path ? AgentBundle::bundleWithPath(*path) : std::nullopt;
    if (path && !agentBundle_) {
        log().warning("No application bundle at {}", *path);
    }
}

void VeltD::setAgentDefaults(std::shared_ptr<AgentDefaults> defaults) {
    owner_.check("setAgentDefaults");
    agentDefaults_ = std::move(defaults);
}

void VeltD::setOpenvpnManagementSocket(const std::optional<std::string>& path) {
    owner_.check("setOpenvpnManagementSocket");
    openvpnManagementSocket_ = path;
}

std::optional<plat::Error> VeltD::lockInterface(const std::optional<std::string>& interfaceName) {
    owner_.check("lockInterface");
    log().debug("-[VeltD lockInterface:{}]", printable(interfaceName));
    // A missing name means unlock, so only a present name has to be valid.
    if (interfaceName && !plat::isValidInterfaceName(*interfaceName)) {
        log().error("lockInterface refused: not an interface name");
        return plat::Error(plat::kPOSIXErrorDomain, EINVAL,
                           {{plat::kLocalizedDescriptionKey,
                             plat::Value("Not an interface name: \"" + *interfaceName + "\"")}});
    }
    if (interfaceName && deps_.ensureProxyUser) {
        // The lock's last rule names the proxy daemon's user; a rule set that names an unknown
        // user does not load.
        deps_.ensureProxyUser();
    }
    auto error = deps_.pfManager->setLockedInterface(interfaceName);
    // The local proxy is on only while an interface is locked and the proxy has a non-zero port.
    deps_.proxyManager->setLocalProxyEnabled(interfaceName.has_value() &&
                                             deps_.proxyManager->localProxyPort() != 0);
    // The proxy changes are flushed even when the packet filter failed. The packet-filter error is
    // returned first, and otherwise the flush's error.
    auto flushError = deps_.proxyManager->flush();
    return error ? error : flushError;
}

std::optional<plat::Error> VeltD::allowTrafficTo(const std::vector<std::string>& hosts) {
    owner_.check("allowTrafficTo");
    if (auto error = checkTrafficEntries(hosts)) {
        log().error("allowTrafficTo refused: {}", error->localizedDescription());
        return error;
    }
    // The hosts are added as proxy exceptions whether or not the table accepted them; the table's
    // error is the one returned.
    auto error = deps_.pfManager->table().addHosts(hosts);
    deps_.proxyManager->addProxyExceptions(hosts);
    return error;
}

std::optional<plat::Error> VeltD::stopAllowingTrafficTo(const std::vector<std::string>& hosts) {
    owner_.check("stopAllowingTrafficTo");
    if (auto error = checkTrafficEntries(hosts)) {
        log().error("stopAllowingTrafficTo refused: {}", error->localizedDescription());
        return error;
    }
    deps_.proxyManager->removeProxyExceptions(hosts);
    return deps_.pfManager->table().removeHosts(hosts);
}

void VeltD::setRoutingExceptions(const std::vector<std::string>& exceptions) {
    owner_.check("setRoutingExceptions");
    // A `kept` set also drops duplicates.
    std::set<std::string> kept;
    for (const auto& entry : exceptions) {
        if (allowedRoutingExceptions().count(entry) != 0) {
            kept.insert(entry);
        }
    }
    const auto& current = tunnelEvents_->routingExceptions();
    // `current` is copied into a vector here, before setRoutingExceptions replaces the set it
    // refers to. Removing every current entry and then adding the kept ones leaves exactly the new
    // set: for example, an allowed entry that was already present is removed and then added again.
    stopAllowingTrafficTo({current.begin(), current.end()});
    allowTrafficTo({kept.begin(), kept.end()});
    tunnelEvents_->setRoutingExceptions(std::move(kept));
}

void VeltD::setTargetFQDN(const std::optional<std::string>& fqdn, std::int32_t port,
                          const std::optional<std::string>& protocol,
                          const std::optional<std::string>& cipher,
                          const std::optional<std::string>& digest) {
    owner_.check("setTargetFQDN");
    // These values are only stored; validateStartParameters checks them when a start is asked for.
    params_.fqdn = fqdn;
    params_.port = port;
    params_.protocol = protocol;
    params_.cipher = cipher;
    params_.digest = digest;
}

void VeltD::setVPNPluginPath(const std::optional<std::string>& pluginPath,
                             const std::optional<std::string>& managementPath) {
    owner_.check("setVPNPluginPath");
    params_.pluginPath = pluginPath;
    params_.managementPath = managementPath;
    // The start asked for after the push finds the code checks done; one still running is
    // enough, as it checks the files as they are now.
    if (agentBundle_ && deps_.launcher.signatures.verifiedCodes &&
        (!checkAhead_.valid() ||
         checkAhead_.wait_for(std::chrono::seconds(0)) == std::future_status::ready)) {
        // std::async's future blocks in its destructor until its task ends. Because an unfinished
        // future is never replaced, this assignment never waits. The bundle and the launcher
        // settings are copied into the task.
        checkAhead_ =
            std::async(std::launch::async, &OpenVPN::checkAhead, *agentBundle_, deps_.launcher);
    }
}

void VeltD::setLogLevel(std::int32_t level) {
    owner_.check("setLogLevel");
    params_.loggingLevel = level;
}

void VeltD::setAnchors(const std::optional<plat::Value::Data>& archive) {
    owner_.check("setAnchors");
    params_.anchors = unarchive(archive, "setAnchors", log());
}
void VeltD::setCertificates(const std::optional<plat::Value::Data>& archive) {
    owner_.check("setCertificates");
    params_.certificates = unarchive(archive, "setCertificates", log());
}
void VeltD::setCertPrivateKey(const std::optional<plat::Value::Data>& archive) {
    owner_.check("setCertPrivateKey");
    params_.privateKey = unarchive(archive, "setCertPrivateKey", log());
}
void VeltD::setExtras(const std::optional<plat::Value::Data>& archive) {
    owner_.check("setExtras");
    params_.extras = unarchive(archive, "setExtras", log());
}

void VeltD::setCRLPath(const std::optional<std::string>& path) {
    owner_.check("setCRLPath");
    params_.crlPath = path;
}

void VeltD::resetConfigParameters() {
    owner_.check("resetConfigParameters");
    // The trust anchor and its network id survive the reset, so a new configuration needs no new
    // anchor.
    params_.resetConfig();
}

void VeltD::setAnchorVerification(const std::optional<plat::Value::Data>& anchor,
                                  const std::optional<std::string>& networkID) {
    owner_.check("setAnchorVerification");
    // Without an anchor, both stored values stay as they were. A missing network id, on the other
    // hand, is stored as missing.
    if (!anchor) {
        log().error("Anchor set is nil");
        return;
    }
    params_.agentAnchor = anchor;
    params_.anchorNetworkID = networkID;
}

plat::Result<plat::Value> VeltD::systemDiagnostics() {
    owner_.check("systemDiagnostics");
    // On a link call, the reply is answered later, and the Value returned here is dropped.
    return deps_.diagnostics->systemDiagnostics();
}

void VeltD::resetVPNLogs() {
    owner_.check("resetVPNLogs");
    ::unlink(deps_.openvpnLogPath.c_str());
}

void VeltD::terminate() {
    owner_.check("terminate");
    log().info("veltd asked to terminate");
    // By default this sends SIGTERM to veltd's own process.
    deps_.terminateAction();
}

// ---- OpenVPN start and anchor check ----

std::optional<plat::Error> VeltD::validateParameters() const {
    if (!params_.agentAnchor) {
        // These cases are only logged here; the refusal itself comes from validateStartParameters.
        log().error("Anchor string is nil");
    } else if (!params_.anchorNetworkID) {
        log().error("Anchor network ID is nil");
    }
    StartEnvironment environment;
    environment.hasAgentBundle = agentBundle_.has_value();
    if (agentBundle_) {
        // Both plug-in paths are resolved with realpath, so different spellings or links to the
        // same file compare equal. A path that does not exist resolves to nothing and is refused.
        environment.bundlePlugin = realPath(agentBundle_->pathForAuxiliaryExecutable("veltvpn.so"));
    }
    if (params_.pluginPath) {
        environment.sentPlugin = realPath(*params_.pluginPath);
    }
    environment.pluginServerHasSocket =
        deps_.pluginServer && deps_.pluginServer->socketPath().has_value();
    return validateStartParameters(params_, environment);
}

plat::Result<std::vector<OpenVPNParameter>> VeltD::openVPNConfigParameters() {
    if (auto error = validateParameters()) {
        return std::move(*error);
    }
    std::vector<OpenVPNParameter> params;
    // A missing string becomes a missing value for the directive, and missing lines become no
    // embedded block.
    auto value = [](const std::optional<std::string>& text) -> std::optional<plat::Value> {
        if (!text) {
            return std::nullopt;
        }
        return plat::Value(*text);
    };
    auto embedded = [](const std::optional<std::vector<std::string>>& lines,
                       const std::string& key) -> std::optional<OpenVPNParameter> {
        if (!lines) {
            return std::nullopt;
        }
        return EmbeddedOpenVPNParameter::embeddedParam(*lines, key);
    };
    addObject(params, OpenVPNParameter::initWithKey("client"));
    addObject(params, OpenVPNParameter::param("velt", "daemon"));
    addObject(params, OpenVPNParameter::param("tun", "dev"));
    addObject(params, OpenVPNParameter::param("10", "server-poll-timeout"));
    addObject(params, OpenVPNParameter::param("0", "lport"));
    // The directive's key carries the host and its value carries the port and protocol, so one
    // "remote" line holds all three.
    addObject(params, OpenVPNParameter::param(
                          fmt::format("{} {}", params_.port, printable(params_.protocol)),
                          "remote " + printable(params_.fqdn)));
    addObject(params, OpenVPNParameter::param(value(params_.cipher), "cipher"));
    addObject(params, OpenVPNParameter::param(value(params_.digest), "auth"));
    addObject(params,
              OpenVPNParameter::param("\"TLS Web Server Authentication\"", "remote-cert-eku"));
    addObject(params, OpenVPNParameter::param("no", "comp-lzo"));
    // With script-security 0, ifconfig-noexec and route-noexec, OpenVPN runs no scripts and does
    // not itself set addresses or routes.
    addObject(params, OpenVPNParameter::param("0", "script-security"));
    addObject(params, OpenVPNParameter::initWithKey("ifconfig-noexec"));
    addObject(params, OpenVPNParameter::initWithKey("route-noexec"));
    addObject(params, OpenVPNParameter::initWithKey("up-delay"));
    addObject(params, OpenVPNParameter::initWithKey("up-restart"));
    // OpenVPN loads the verified copy of the bundle's plug-in, written by the launcher just
    // before it starts OpenVPN (the path the application sent was checked to be that plug-in).
    addObject(params, OpenVPNParameter::param(deps_.launcher.verifiedPluginPath, "plugin"));
    addObject(params, OpenVPNParameter::initWithKey("management-client"));
    addObject(params, OpenVPNParameter::param(value(params_.managementPath), "management"));
    addObject(params,
              OpenVPNParameter::param(value(deps_.pluginServer->socketPath()),
                                      "setenv " + std::string(pluginreport::kServerVariable)));
    // This is the pid file that runningOpenVPN and the watch read.
    addObject(params, OpenVPNParameter::param(deps_.launcher.pidFile, "writepid"));
    addObject(params, OpenVPNParameter::param(deps_.openvpnLogPath, "log-append"));
    addObject(params, OpenVPNParameter::param(std::to_string(params_.loggingLevel), "verb"));
    addObject(params, embedded(params_.anchors, "ca"));
    addObject(params, embedded(params_.certificates, "cert"));
    addObject(params, embedded(params_.privateKey, "key"));
    addObject(params, embedded(params_.extras, "extra-certs"));
    if (params_.crlPath) {
        const auto crl = validation::parseCRLPath(*params_.crlPath);
        // A revocation-list path that does not parse, or whose file does not exist, adds no
        // directive.
        if (crl && pathExists(crl->fileSystemPath)) {
            // Quoted: the path may hold blanks (the Application Support folder's own name does).
            addObject(params,
                      OpenVPNParameter::param(OpenVPNParameter::quotedArgument(crl->fileSystemPath),
                                              "crl-verify"));
        }
    }
    // Inline blocks print as their key only: the private key never reaches a log.
    std::string text = "(\n";
    // Each entry is written on its own line, with a comma after every entry except the last.
    for (std::size_t i = 0; i < params.size(); ++i) {
        text += "    " + params[i].description() + (i + 1 < params.size() ? ",\n" : "\n");
    }
    text += ")";
    log().error("{}", text);
    return params;
}

void VeltD::reportStartFailure(const std::shared_ptr<VeltAgent>& agent, const plat::Error& error) {
    log().error("startOpenVPN refused: {}", error.localizedDescription());
    if (agent) {
        agent->startVpnFailedWithError(error);
    }
}

void VeltD::removeOpenVPNConfigurations(const std::string& keepPath) {
    // With the default keepPath, everything goes; a start still in its anchor check passes its own
    // path so that its file survives.
    if (config_ && config_->path() != keepPath) {
        ::unlink(config_->path().c_str());
    }
    // "velt.<time>.conf", and the temporary of a write that was cut short.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(deps_.configFolder, error)) {
        const std::string name = entry.path().filename().string();
        // The name must start with "velt." and contain ".conf" anywhere, so a leftover such as
        // "velt.123.conf.tmp" is removed as well.
        if (name.rfind("velt.", 0) == 0 && name.find(".conf") != std::string::npos &&
            entry.path().string() != keepPath) {
            ::unlink(entry.path().c_str());
        }
    }
}

void VeltD::removeUnstartedConfigurations() {
    // A configuration written for an application that has gone before its OpenVPN ran is
    // nobody's: no OpenVPN reads it any more (a start still checking the anchor then finds none
    // and starts nothing).
    if (clients_.empty() && watchedOpenVPN_ == 0 && !connected() &&
        runningOpenVPN(deps_.launcher.pidFile) == 0) {
        removeOpenVPNConfigurations();
    }
}

void VeltD::removeEndedOpenVPNPidFile(pid_t pid) {
    // OpenVPN removes its pid file only when it ends by itself.
    if (deps_.launcher.pidFile.empty()) {
        return;
    }
    std::ifstream in(deps_.launcher.pidFile);
    long long named = 0;
    // The file is removed only if it still names this pid, so a newer OpenVPN's pid file stays.
    if (in >> named && named == pid) {
        ::unlink(deps_.launcher.pidFile.c_str());
    }
}

void VeltD::removeSupersededConfig(const std::string& keepPath) {
    if (config_ && config_->path() != keepPath) {
        ::unlink(config_->path().c_str());
    }
}

void VeltD::startOpenVPN(std::shared_ptr<VeltAgent> agent) {
    owner_.check("startOpenVPN");
    auto directives = openVPNConfigParameters();
    if (!directives.ok()) {
        reportStartFailure(agent, directives.error());
        return;
    }
    auto config =
        std::make_shared<OpenVPNConfiguration>(std::move(directives).value(), deps_.configFolder);
    // A failed write is only logged here. The existence check after the anchor check then reports
    // the failure to the agent.
    if (!config->writeSucceeded()) {
        log().error("The OpenVPN configuration could not be written to {}", config->path());
    }
    // The earlier start's configuration goes now, so only the newest one is left on disk.
    removeSupersededConfig(config->path());
    startOpenVPNWithConfig(std::move(config), std::move(agent));
}

void VeltD::startOpenVPNWithConfig(std::shared_ptr<OpenVPNConfiguration> config,
                                   std::shared_ptr<VeltAgent> agent) {
    log().debug("-[VeltD startOpenVPNWithConfig:{} agent:{}", config->path(),
                static_cast<const void*>(agent.get()));
    // config_ together with startPending_ marks a start that is still in its anchor check. The
    // tunnel-down handler keeps this file while the flag is set.
    config_ = config;
    startPending_ = true;
    std::weak_ptr<VeltD> weak = weak_from_this();
    // The handler runs at once for a cached anchor, or later on the main queue after a download.
    anchorVerification(agent, [weak, config, agent](bool verified) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // Only the newest start clears the flag; an older start's late answer leaves a newer start
        // pending.
        if (self->config_ == config) {
            self->startPending_ = false;
        }
        if (!verified) {
            if (agent) {
                agent->invalidAnchorProvided(
                    plat::Error(kVeltValidationErrorDomain, kInvalidAnchorCode));
            }
            return;
        }
        // The file may have gone meanwhile, removed when the clients left or replaced by a newer
        // start.
        if (!pathExists(config->path())) {
            self->log().warning("No config file found at path: {}", config->path());
            if (agent) {
                agent->startVpnFailedWithError(std::nullopt);
            }
            return;
        }
        self->log().debug("Found config file at {}", config->path());
        if (!self->agentBundle_) {
            self->reportStartFailure(agent, startRefused("the application bundle is not set"));
            return;
        }
        // This waits for the code check started in setVPNPluginPath, so the launcher finds it
        // done.
        if (self->checkAhead_.valid()) {
            self->checkAhead_.wait();
        }
        OpenVPN launcher(*self->agentBundle_, self->deps_.launcher);
        const auto started = launcher.connectUsingConfig(*config);
        // The launcher ended the earlier OpenVPN: its end is handled now, before the new one's.
        if (const pid_t earlier = self->watchedOpenVPN_;
            earlier > 0 && !plat::processAlive(earlier, 0)) {
            // The new OpenVPN may not have named itself in the pid file yet: it is left to it.
            self->openVPNEnded(earlier, true);
        }
        // A start whose tunnel has not yet been reported undone still has its agent here. That
        // tunnel is now counted as down and undone before the new agent takes the slot.
        if (self->openvpnAgent_) {
            // The launcher ended any earlier OpenVPN, watched or not, before it started this one.
            self->downWithoutReport();
            self->reportTunnelUndone();
        }
        // A successful result holding false means that OpenVPN has already exited.
        if (!started.ok() || !started.value()) {
            // OpenVPN did not start, or has exited already.
            self->removeOpenVPNConfigurations();
            if (agent) {
                agent->startVpnFailedWithError(started.ok() ? std::nullopt
                                                            : std::optional(started.error()));
            }
            return;
        }
        // This agent is the one told tunnelUndone when the new tunnel ends.
        self->openvpnAgent_ = agent;
        if (self->deps_.journal) {
            self->watchOpenVPN(kOpenVPNWatchAttempts);
        }
    });
}

std::optional<std::string> VeltD::anchorPath() const {
    // Only ids in the service's form name a file, giving "<cache folder>/<id>.der".
    if (!params_.anchorNetworkID || !validation::isValidNetworkID(*params_.anchorNetworkID)) {
        return std::nullopt;
    }
    return deps_.anchorCacheFolder + "/" + *params_.anchorNetworkID + ".der";
}

void VeltD::anchorVerification(std::shared_ptr<VeltAgent> /*agent*/,
                               std::function<void(bool)> handler) {
    // These early returns never call the handler.
    if (!params_.agentAnchor) {
        log().error("Anchor string is nil");
        return;
    }
    if (!params_.anchorNetworkID) {
        log().error("Anchor network ID is nil");
        return;
    }
    const auto path = anchorPath();
    if (!path) {
        log().error("The anchor network id is not in the service's form");
        return;
    }
    struct stat st {};
    // Any entry at the path counts as cached, even a link. readNoFollow refuses a link, so a link
    // gives an unverified result instead of a download.
    if (::lstat(path->c_str(), &st) == 0) {
        const auto cached = readNoFollow(*path);
        const bool verified = cached && *cached == *params_.agentAnchor;
        log().notice("Cached verification: {}", verified ? 1 : 0);
        handler(verified);
        return;
    }
    // One download per network at a time: a start made while one runs waits for its answer.
    const std::string networkID = *params_.anchorNetworkID;
    // Waiters are grouped by network, and each keeps its own anchor bytes to compare.
    auto& waiting = anchorDownloads_[networkID];
    waiting.push_back({*params_.agentAnchor, std::move(handler)});
    if (waiting.size() > 1) {
        log().info("The anchor of network {} is being downloaded; this start waits for it",
                   networkID);
        return;
    }
    std::weak_ptr<VeltD> weak = weak_from_this();
    deps_.anchorService->fetchAnchor(
        networkID, [weak, networkID](std::int64_t status, std::vector<std::uint8_t> body) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            self->log().notice("[VeltD anchorVerification:] NetID:{} Status:{}", networkID, status);
            // The list is moved out and erased before any handler runs, so a handler that asks for
            // the same network starts a fresh download.
            auto waiters = std::move(self->anchorDownloads_[networkID]);
            self->anchorDownloads_.erase(networkID);
            bool cached = false;
            for (auto& waiter : waiters) {
                // Only status 200 with a body byte-equal to this waiter's anchor verifies.
                const bool verified = status == 200 && body == waiter.anchor;
                // The anchor that verified is the one cached, even if a newer one was set
                // meanwhile.
                if (verified && !cached && self->params_.anchorNetworkID == networkID &&
                    self->params_.agentAnchor == waiter.anchor) {
                    self->cacheAnchor();
                    cached = true;
                }
                waiter.handler(verified);
            }
        });
}

void VeltD::cacheAnchor() {
    const auto path = anchorPath();
    if (!params_.agentAnchor || !path) {
        return;
    }
    const std::string& folder = deps_.anchorCacheFolder;
    // The error is built only to format the folder and strerror text for the log.
    auto folderError = [&](int err) {
        log().error("Error /a dir: {}",
                    plat::Error(plat::kPOSIXErrorDomain, err,
                                {{plat::kLocalizedDescriptionKey,
                                  plat::Value(folder + ": " + std::strerror(err))}})
                        .localizedDescription());
    };
    struct stat st {};
    // An existing folder must be a directory, and its ownership is forced to root:root. A missing
    // folder is created together with its parent and then given to root.
    if (::lstat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            folderError(ENOTDIR);
            return;
        }
        if ((st.st_uid != 0 || st.st_gid != 0) && ::lchown(folder.c_str(), 0, 0) != 0) {
            folderError(errno);
            return;
        }
    } else if ((::mkdir(std::filesystem::path(folder).parent_path().c_str(), 0755) != 0 &&
                errno != EEXIST) ||
               ::mkdir(folder.c_str(), 0755) != 0 || ::lchown(folder.c_str(), 0, 0) != 0) {
        // The cache's parent ("Velt" under the local application data) is installed with the
        // system elsewhere; on a fresh Linux machine nobody has made it yet.

        folderError(errno);
        return;
    }
    ::unlink(path->c_str());
    const std::string temporary = *path + ".new";
    ::unlink(temporary.c_str());
    // O_EXCL and O_NOFOLLOW refuse a file or link that appeared after the unlink above.
    plat::UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        return;
    }
    const auto& bytes = *params_.agentAnchor;
    const bool written =
        ::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    fd.reset();
    // rename replaces the cache file in one step, so a reader sees either no file or the whole
    // anchor. A short write is not renamed.
    if (!written || ::rename(temporary.c_str(), path->c_str()) != 0) {
        ::unlink(temporary.c_str());
    }
}

// ---- client tracking ----

void VeltD::vendOnSocket(int listeningFd, plat::rpc::Listener::Gate gate) {
    owner_.check("vendOnSocket");
    std::weak_ptr<VeltD> weak = weak_from_this();
    // Each connection gets a daemon object that holds only a weak pointer to veltd. The listeners
    // are kept in connections_.
    auto listener = std::make_shared<plat::rpc::Listener>(
        listeningFd, [weak] { return protocol::makeVeltDaemonObject(weak); }, std::move(gate),
        deps_.loop);
    listener->onConnection([weak](std::shared_ptr<plat::rpc::Connection> connection) {
        if (auto self = weak.lock()) {
            self->clientConnectionInitialised(connection);
        }
    });
    connections_.insert(std::move(listener));
}

void VeltD::clientConnectionInitialised(const std::shared_ptr<plat::rpc::Connection>& connection) {
    owner_.check("clientConnectionInitialised");
    log().info("Recevied a new client connection.");
    std::weak_ptr<VeltD> weakSelf = weak_from_this();
    std::weak_ptr<plat::rpc::Connection> weakConnection = connection;
    connection->onDied([weakSelf, weakConnection] {
        auto self = weakSelf.lock();
        auto dead = weakConnection.lock();
        // An erase count of 0 means the connection was never tracked or has already been handled,
        // so a second death report does nothing.
        if (!self || !dead || self->clients_.erase(dead) == 0) {
            return;
        }
        self->log().info("Lost a client connection.");
        // The connection is inside its own callback: let it go after the callback has returned.
        self->deps_.loop->post([dead] {});
        // Losing a client can leave a configuration that no one will start, and can make veltd
        // idle.
        self->removeUnstartedConfigurations();
        self->checkForIdle();
    });
    clients_.insert(connection);
    checkForIdle();
}

void VeltD::checkForIdle() {
    // Any live client cancels the pending termination.
    if (!clients_.empty()) {
        log().info("Canceling automatic termination");
        idleTermination_.cancel();
        return;
    }
    log().info("Scheduling automatic termination");
    std::weak_ptr<VeltD> weak = weak_from_this();
    // The new timer replaces any earlier one, so repeated calls schedule only one termination,
    // deps_.idleDelay after the last client left.
    idleTermination_ = deps_.loop->performAfter(deps_.idleDelay, [weak] {
        if (auto self = weak.lock()) {
            self->terminate();
        }
    });
}

void VeltD::cleanUpForTermination() {
    owner_.check("cleanUpForTermination");
    // The interface is unlocked before the filter is disabled and its table flushed; then the
    // proxies are reset and flushed.
    deps_.pfManager->setLockedInterface(std::nullopt);
    deps_.pfManager->setEnabled(false);
    deps_.pfManager->table().flush();
    deps_.proxyManager->resetAll();
    deps_.proxyManager->flush();
    if (deps_.journal) {
        // What could not be given back stays recorded for the next start.
        deps_.journal->removeIfEmpty();
    }
}

}  // namespace velt
