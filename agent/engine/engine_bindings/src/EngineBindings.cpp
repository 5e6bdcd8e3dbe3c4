/*
 * Connects the engine to the veltd daemon, the trust policy and the user notices. VeltdDaemonLink
 * reads key material ahead and pushes connection parameters, keeping the endpoint host of the last
 * good push. It then resolves that host off the main thread and asks veltd to allow traffic to the
 * resulting addresses, taking them back when stopped. TrustPolicyBinding owns a TrustPolicy built
 * around itself, forwards policy calls to it, and answers the policy's questions through a weakly
 * held controller, with fixed fallbacks when the controller is gone. ConnectionNoticesBinding does
 * the same for the notices object and reads targets from the store.
 */
#include "engine/EngineBindings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <utility>

#include "engine/QLNVPNManager.h"
#include "engine/VeltdManager.h"
#include "plat/localizer.h"
#include "plat/queues.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKNetworkViewModel.h"
#include "velt/Logger.h"
#include "velt/VeltErrors.h"

namespace velt {

namespace {

// Every unreachable-daemon error carries the HelperNotReachable status in the connection-parameter
// domain, so callers can tell it apart from a push veltd refused; the text only fills the
// localized description.
plat::Error linkError(const std::string& text) {
    return plat::Error(
        kConnectionParameterErrorDomain,
        static_cast<std::int64_t>(ConnectionParameterPushResult::Status::HelperNotReachable),
        {{plat::kLocalizedDescriptionKey, plat::Value(text)}});
}

}  // namespace

// ---- the daemon link ----

std::optional<PushFailure> pushFailureOf(const ConnectionParameterPushResult& result) {
    if (result.ok()) {
        return std::nullopt;
    }
    // The push status's numeric value becomes the error code, and the failure text becomes the
    // description.
    PushFailure failure{
        plat::Error(kConnectionParameterErrorDomain, static_cast<std::int64_t>(result.status),
                    {{plat::kLocalizedDescriptionKey, plat::Value(result.failure)}}),
        false};
    // A rebuild is worth trying only for InvalidParameters whose text is not kNoOpenVPNEndpoint: a
    // push refused for a missing endpoint is not cured by rebuilding, while any other
    // invalid-parameter refusal may be.
    failure.rebuildMayCure =
        result.status == ConnectionParameterPushResult::Status::InvalidParameters &&
        result.failure != kNoOpenVPNEndpoint;
    return failure;
}

void VeltdDaemonLink::readParametersAhead() {
    // A veltd that is not running is started now, while the update waits on the service, rather
    // than by the push's first call.
    if (options_.link != nullptr) {
        options_.link->reconnectIfNeeded();
    }
    // Cleared first, so that without a store nothing stale from an earlier read is left for
    // setVeltDParameters to push.
    keyMaterial_.reset();
    if (options_.store != nullptr) {
        keyMaterial_ = readConnectionKeyMaterial(*options_.store);
    }
}

// Consumes the key material read ahead: it is moved into the inputs and the optional is cleared,
// so a second push without another readParametersAhead goes out without key material.
std::optional<PushFailure> VeltdDaemonLink::setVeltDParameters() {
    ConnectionParameterPushInputs inputs;
    if (keyMaterial_) {
        inputs.keyMaterial = keyMaterial_->take();
        keyMaterial_.reset();
    }
    inputs.link = options_.link;
    inputs.store = options_.store;
    inputs.defaults = options_.defaults;
    if (options_.managementSocketPath) {
        // The socket path comes from a callable, and an empty optional becomes an empty string.
        inputs.managementSocketPath = options_.managementSocketPath().value_or("");
    }
    inputs.pluginPath = options_.pluginPath;
    const auto result = pushConnectionParameters(inputs);
    if (result.ok()) {
        // Updated only on success, so a failed push keeps the host of the last good push for
        // allowEndpointTraffic.
        endpointHost_ = result.endpointHost;
    }
    return pushFailureOf(result);
}

// A literal IPv4 or IPv6 address is returned as is, without a lookup. A name is resolved and each
// result is turned into numeric text, keeping each address once in the order first seen. If
// resolution fails or nothing converts, the host itself is the only entry, so the result is never
// empty.
std::vector<std::string> endpointTrafficEntries(const std::string& host) {
    // Sized for in6_addr so one buffer takes the parse of either family.
    std::array<unsigned char, sizeof(in6_addr)> address{};
    if (::inet_pton(AF_INET, host.c_str(), address.data()) == 1 ||
        ::inet_pton(AF_INET6, host.c_str(), address.data()) == 1) {
        return {host};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
        return {host};
    }
    std::vector<std::string> entries;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                          NI_NUMERICHOST) == 0 &&
            std::find(entries.begin(), entries.end(), text) == entries.end()) {
            entries.emplace_back(text);
        }
    }
    ::freeaddrinfo(list);
    return entries.empty() ? std::vector<std::string>{host} : entries;
}

void resolveEndpointEntries(plat::RunLoop& loop, const std::string& host,
                            std::function<std::vector<std::string>(const std::string&)> resolve,
                            plat::Duration limit,
                            std::function<void(std::vector<std::string>)> done) {
    // The resolver and the time limit race; the first to reach the loop's thread answers. Only
    // that thread touches `done`.
    struct Race {
        std::function<void(std::vector<std::string>)> done;
    };
    auto race = std::make_shared<Race>(Race{std::move(done)});
    auto answer = [](const std::shared_ptr<Race>& race, std::vector<std::string> entries) {
        // The exchange empties the slot, so done runs at most once: whichever answer arrives
        // second finds it null and does nothing.
        if (auto done = std::exchange(race->done, nullptr)) {
            done(std::move(entries));
        }
    };
    // Held weakly: a resolver still at work keeps the race, a finished one lets it go.
    std::weak_ptr<Race> weak = race;
    loop.performAfter(limit,
                      [weak, host, answer] {
                          if (auto race = weak.lock()) {
                              Logger::shared().error(
                                  "The VPN server's name {} did not resolve in time", host);
                              // On timeout the host itself is the single entry, the same fallback
                              // as a failed resolution.
                              answer(race, {host});
                          }
                      })
        .release();
    // The resolver runs on a background queue because a name lookup may block, and its result is
    // posted back so that answer runs only on the loop's thread. The loop is captured by
    // reference, so it must outlive the resolution.
    plat::BackgroundQueue::post(
        [&loop, race = std::move(race), host, resolve = std::move(resolve), answer]() mutable {
            auto entries = resolve(host);
            loop.post([race = std::move(race), entries = std::move(entries), answer]() mutable {
                answer(race, std::move(entries));
            });
        });
}

void VeltdDaemonLink::allowEndpointTraffic(AllowCompletion completion) {
    // Any earlier allowance is withdrawn first, and the request counter is bumped so an answer
    // still pending from an earlier call fails the request check below.
    stopAllowingEndpointTraffic();
    const auto request = ++allowRequest_;
    auto& loop = plat::RunLoop::main();
    if (!endpointHost_) {
        // Even without an endpoint, the completion runs later on the loop, so callers see the same
        // ordering as on the resolved path.
        loop.post([completion = std::move(completion)] {
            completion(linkError("no endpoint was pushed to veltd"));
        });
        return;
    }
    std::weak_ptr<VeltdDaemonLink> weak = weak_from_this();
    // options_.resolve, when set, replaces the system lookup.
    resolveEndpointEntries(
        loop, *endpointHost_, options_.resolve ? options_.resolve : endpointTrafficEntries,
        options_.resolveTimeout,
        [weak, request, completion = std::move(completion)](std::vector<std::string> entries) {
            const auto self = weak.lock();
            // Stopped or asked again meanwhile: the answer is for nobody.
            if (self && self->allowRequest_ == request) {
                completion(self->allowEntries(std::move(entries)));
            }
        });
}

std::optional<plat::Error> VeltdDaemonLink::allowEntries(std::vector<std::string> entries) {
    // Reconnects if needed. On success the entries are recorded together with a weak reference to
    // the exact veltd that took them, which stopAllowingEndpointTraffic later compares against.
    const auto veltd = options_.link->reconnectIfNeeded();
    if (!veltd) {
        return linkError(kHelperNotReachable);
    }
    if (auto error = veltd->allowTrafficTo(entries)) {
        // Whatever part of them veltd took is taken back.
        veltd->stopAllowingTrafficTo(entries);
        return error;
    }
    allowedEntries_ = std::move(entries);
    allowedBy_ = veltd;
    return std::nullopt;
}

void VeltdDaemonLink::stopAllowingEndpointTraffic() {
    // Bumped even when nothing is allowed, so a resolution still in flight is discarded when it
    // lands.
    ++allowRequest_;
    if (allowedEntries_.empty()) {
        return;
    }
    // Both are cleared before veltd is asked, so a failed removal is only logged and never
    // retried.
    const auto entries = std::exchange(allowedEntries_, {});
    const auto by = std::exchange(allowedBy_, {}).lock();
    // A veltd that died took them along: its successor starts with an empty table.
    if (by && options_.link->hasLiveLink() && options_.link->veltd() == by) {
        if (auto error = by->stopAllowingTrafficTo(entries)) {
            Logger::shared().error("stopAllowingTrafficTo failed: {}",
                                   error->localizedDescription());
        }
    }
}

void VeltdDaemonLink::startOpenVPN(const std::shared_ptr<VeltAgent>& agent) {
    const auto veltd = options_.link->reconnectIfNeeded();
    // The link counts the start as running until veltd reports its end; one never sent ends
    // through the same path, reported as veltd's failures are.
    const auto counted = options_.link->agentForStart(agent);
    // Both a refused start and an unreachable veltd are reported on the counted agent, so the
    // link's count of running starts is settled either way.
    std::optional<plat::Error> error =
        veltd ? veltd->startOpenVPN(counted) : linkError(kHelperNotReachable);
    if (error) {
        counted->startVpnFailedWithError(*error);
    }
}

std::optional<plat::Error> VeltdDaemonLink::lockInterface(
    const std::optional<std::string>& ifname) {
    const auto veltd = options_.link->reconnectIfNeeded();
    if (!veltd) {
        return linkError(kHelperNotReachable);
    }
    return veltd->lockInterface(ifname);
}

void VeltdDaemonLink::resetConfigParameters() {
    // Drops key material read ahead. It reaches only a veltd already linked, via veltd() rather
    // than reconnectIfNeeded, so a reset never starts the daemon, unlike resetVPNLogs.
    keyMaterial_.reset();
    if (const auto veltd = options_.link->veltd()) {
        veltd->resetConfigParameters();
    }
}

void VeltdDaemonLink::resetVPNLogs() {
    if (const auto veltd = options_.link->reconnectIfNeeded()) {
        veltd->resetVPNLogs();
    }
}

// ---- the network policy ----

TrustPolicyBinding::TrustPolicyBinding(Options options)
    : options_(std::move(options)),
      policy_(std::make_shared<TrustPolicy>(*this, *options_.defaults,
                                            options_.hasWorkingPacketFilter)) {}

TrustPolicyBinding::~TrustPolicyBinding() {
    // Destroyed in the body, before any member is torn down, so the monitor cannot call into the
    // policy or this binding while they are being destroyed.
    monitor_.reset();
}

void TrustPolicyBinding::daemonLinkRestored() {
    policy_->daemonLinkRestored();
}

void TrustPolicyBinding::startMonitoring() {
    // The old monitor goes before the new one is made, so two never watch at once.
    monitor_.reset();
    monitor_ = std::make_unique<NetworkManager>(policy_, options_.monitor);
}

std::shared_ptr<NetworkProfile> TrustPolicyBinding::monitorCurrentProfile() {
    // Null until startMonitoring has run.
    return monitor_ ? monitor_->currentProfile() : nullptr;
}

void TrustPolicyBinding::handlePendingNetworkProfile(
    const std::shared_ptr<NetworkProfile>& profile) {
    policy_->handlePendingNetworkProfile(profile);
}

void TrustPolicyBinding::setCurrentNetworkProfile(const std::shared_ptr<NetworkProfile>& profile) {
    policy_->setCurrentNetworkProfile(profile);
}

std::shared_ptr<NetworkProfile> TrustPolicyBinding::currentNetworkProfile() const {
    return policy_->currentNetworkProfile();
}

std::shared_ptr<NetworkProfile> TrustPolicyBinding::lockedProfile() const {
    return policy_->lockedProfile();
}

void TrustPolicyBinding::setLockedProfile(const std::shared_ptr<NetworkProfile>& profile) {
    policy_->setLockedProfile(profile);
}

bool TrustPolicyBinding::shouldBeVelted() {
    return policy_->shouldBeVelted();
}

std::uint32_t TrustPolicyBinding::profileTrust(const std::shared_ptr<NetworkProfile>& profile) {
    return policy_->profileTrust(profile);
}

void TrustPolicyBinding::handleNetworkSettingsChanged() {
    policy_->handleNetworkSettingsChanged();
}

ConnectionStatus TrustPolicyBinding::vpnStatus() const {
    const auto controller = controller_.lock();
    // With the controller gone, the policy sees the VPN off, a manual reason and no credentials,
    // and setters do nothing.
    return controller ? controller->vpnStatus() : QLNVPNManager::kOff;
}

ConnectionReason TrustPolicyBinding::connectReason() const {
    const auto controller = controller_.lock();
    return controller ? controller->connectionOrigin() : QLNVPNManager::kReasonManual;
}

bool TrustPolicyBinding::hasCredentials() const {
    const auto controller = controller_.lock();
    return controller && controller->hasCredentials();
}

void TrustPolicyBinding::setVpnStatus(ConnectionStatus status) {
    if (const auto controller = controller_.lock()) {
        controller->setVpnStatus(status);
    }
}

void TrustPolicyBinding::setBackgroundRefreshing(bool refreshing) {
    if (const auto controller = controller_.lock()) {
        controller->setBackgroundRefreshing(refreshing);
    }
}

// Without a controller, nothing happens and the completion is never called.
void TrustPolicyBinding::refreshDevice(std::function<void()> completion) {
    const auto controller = controller_.lock();
    if (!controller) {
        return;
    }
    // The controller's attempt is captured before the refresh so its answer can be matched to it.
    const auto attempt = controller->attempt();
    std::weak_ptr<QLNVPNManager> weak = controller;
    std::weak_ptr<TrustPolicy> policy = policy_;
    controller->refreshDevice(
        [this, weak, policy, attempt, completion = std::move(completion)](auto) {
            const auto self = weak.lock();
            // The binding lives as long as its policy.
            if (!self || policy.expired()) {
                return;
            }
            // The flag is set only while the completion runs. For example, with attempt 4 captured
            // and the controller at 5 when the refresh answers, the flag is true, so a startVPN
            // made from the completion returns true without starting anything.
            supersededRefresh_ = self->attempt() != attempt;
            completion();
            supersededRefresh_ = false;
        });
}

bool TrustPolicyBinding::startVPN(ConnectionReason reason) {
    const auto controller = controller_.lock();
    if (!controller) {
        return false;
    }
    // A superseded refresh reports success without starting, leaving the newer attempt in charge.
    if (supersededRefresh_) {
        return true;
    }
    return controller->startVPN(reason);
}

void TrustPolicyBinding::stopVPN(ConnectionReason reason) {
    if (const auto controller = controller_.lock()) {
        controller->stopVPN(reason);
    }
}

std::optional<plat::Error> TrustPolicyBinding::lockInterface(
    const std::optional<std::string>& ifname) {
    if (const auto controller = controller_.lock()) {
        return controller->lockInterface(ifname);
    }
    // With no controller, the policy gets the unreachable-daemon error.
    return linkError(kHelperNotReachable);
}

void TrustPolicyBinding::willChangeValueForKey(std::string_view key) {
    const auto controller = controller_.lock();
    // Only networkTrust has a will-change notice.
    if (controller && key == "networkTrust") {
        controller->networkTrustWillChange();
    }
    // The profiles are announced by the controller when it reads them back.
}

void TrustPolicyBinding::didChangeValueForKey(std::string_view key) {
    const auto controller = controller_.lock();
    if (!controller) {
        return;
    }
    if (key == "networkTrust") {
        controller->networkTrustDidChange();
    } else {
        // Any key other than networkTrust counts as a policy change.
        controller->networkPolicyDidChange();
    }
}

// ---- the notices ----

ConnectionNoticesBinding::ConnectionNoticesBinding(const Options& options)
    : store_(*options.store),
      notices_({*this, *options.screen, *options.notificationCenter, *options.defaults,
                *options.localizer, options.brandName}) {}

void ConnectionNoticesBinding::notifyChangeFromStatus(ConnectionStatus from, ConnectionStatus to) {
    notices_.notifyChangeFromStatus(from, to);
}

void ConnectionNoticesBinding::alertNoRouteToServer() {
    notices_.alertNoRouteToServer();
}

void ConnectionNoticesBinding::alertNoTargetSelected() {
    notices_.alertNoTargetSelected();
}

void ConnectionNoticesBinding::alertExpiredAccount() {
    notices_.alertExpiredAccount();
}

void ConnectionNoticesBinding::notifyNotAuthorized(const QLKAccountStatus& status) {
    notices_.notifyNotAuthorized(&status);
}

void ConnectionNoticesBinding::notifyCaptivePortal() {
    notices_.notifyCaptivePortal();
}

void ConnectionNoticesBinding::notifyNetworkError(const plat::Error& error) {
    notices_.notifyNetworkError(error);
}

bool ConnectionNoticesBinding::visiblyConnected() const {
    const auto controller = controller_.lock();
    // With the controller gone, nothing counts as visibly connected and both reasons read as
    // manual.
    return controller && controller->visiblyConnected();
}

ConnectionReason ConnectionNoticesBinding::connectReason() const {
    const auto controller = controller_.lock();
    return controller ? controller->connectReason() : QLNVPNManager::kReasonManual;
}

ConnectionReason ConnectionNoticesBinding::disconnectReason() const {
    const auto controller = controller_.lock();
    return controller ? controller->disconnectReason() : QLNVPNManager::kReasonManual;
}

std::shared_ptr<ClientTarget> ConnectionNoticesBinding::currentTarget() {
    return store_.currentTarget();
}

std::shared_ptr<ClientTarget> ConnectionNoticesBinding::fastestAvailable() {
    const auto viewModel = store_.quillonNetworkViewModel();
    // Null when the store has no network view model.
    return viewModel ? viewModel->fastestAvailable() : nullptr;
}

}  // namespace velt
