/*
 * Fetches VPN clusters from the hosts API, ranks them by ping latency and reports the result to a
 * delegate, a callback or a blocking caller. startFindingHosts arms an optional deadline and sends
 * the request. The response handler stores clusters_, tells the delegate that hosts exist and
 * calls startPinging, which starts one SimplePing for the first host of each cluster. Each
 * pinger's callbacks end in pingerFinished, which records latency and ends the search once no
 * pinger is left or kMostRelevantClusterCount have ended. finish and failWithError notify the
 * delegate and set the mutex-guarded finished flag that findHostsSynchronously waits on.
 */
#include "velt/VPNHostFinder.h"

#include <algorithm>

#include "plat/queues.h"
#include "velt/Logger.h"

namespace velt {

namespace {

// Formats an error as domain, code and quoted localized text for the debug and warning logs.
std::string describeError(const plat::Error& error) {
    return fmt::format("Error Domain={} Code={} \"{}\"", error.domain(), error.code(),
                       error.localizedDescription());
}

// nullopt prints as "(null)", so an absent list can be told apart from an empty one, which prints
// as "()".
std::string describeHosts(const std::optional<std::vector<std::string>>& hosts) {
    if (!hosts) {
        return "(null)";
    }
    std::string text = "(";
    for (std::size_t i = 0; i < hosts->size(); ++i) {
        text += (i == 0 ? "" : ", ") + (*hosts)[i];
    }
    return text + ")";
}

// Prefers the name the pinger was made with, then the text form of its resolved address, and
// otherwise gives an empty string.
std::string describeHost(const SimplePing& pinger) {
    if (pinger.hostName()) {
        return *pinger.hostName();
    }
    return pinger.hostAddress() ? sockaddrAddrString(*pinger.hostAddress()).value_or("")
                                : std::string();
}

// A session or pinger dropped from inside its own callback goes later, from the main queue.
template <class T>
void releaseLater(std::shared_ptr<T> object) {
    if (object) {
        // The lambda's capture holds the reference, which is dropped only after the main queue has
        // run and discarded the empty task.
        plat::MainQueue::post([object = std::move(object)] {});
    }
}

}  // namespace

// Construction goes through a shared_ptr because the finder's methods call shared_from_this and
// weak_from_this.
std::shared_ptr<VPNHostFinder> VPNHostFinder::create(
    std::weak_ptr<VPNHostFinderDelegate> delegate) {
    return std::shared_ptr<VPNHostFinder>(new VPNHostFinder(std::move(delegate)));
}

VPNHostFinder::VPNHostFinder(std::weak_ptr<VPNHostFinderDelegate> delegate)
    : delegate_(std::move(delegate)) {}

// Cancels the hosts request and any pingers, and also drops the deadline timer.
VPNHostFinder::~VPNHostFinder() {
    stopFindingHosts();
}

void VPNHostFinder::setPingCount(unsigned pingCount) {
    // Values above kMaximumPingCount are cut down to it; zero is kept, and it later makes
    // startPinging skip pinging.
    pingCount_ = std::min(pingCount, kMaximumPingCount);
}

void VPNHostFinder::setReplyTimeout(double seconds) {
    // A zero or negative timeout is ignored and the previous value stays.
    if (seconds > 0) {
        replyTimeout_ = seconds;
    }
}

HostsURLRequest* VPNHostFinder::hostsRequest() {
    // The request is built lazily, and hostsRequestMade_ is set only when creation succeeded, so a
    // failed creation is retried on the next call. The pointer refers into hostsRequest_ itself,
    // so the accessors below edit the very request that startFindingHosts sends.
    if (!hostsRequestMade_) {
        hostsRequest_ = HostsURLRequest::request();
        hostsRequestMade_ = hostsRequest_.has_value();
    }
    return hostsRequest_ ? &*hostsRequest_ : nullptr;
}

// Like the other request fields, this reads as nullopt and ignores writes when no request can be
// built.
std::optional<std::string> VPNHostFinder::email() {
    auto* request = hostsRequest();
    return request ? request->email : std::nullopt;
}
void VPNHostFinder::setEmail(std::optional<std::string> email) {
    if (auto* request = hostsRequest()) {
        request->email = std::move(email);
    }
}
std::optional<std::string> VPNHostFinder::regionCode() {
    auto* request = hostsRequest();
    return request ? request->regionCode : std::nullopt;
}
void VPNHostFinder::setRegionCode(std::optional<std::string> regionCode) {
    if (auto* request = hostsRequest()) {
        request->regionCode = std::move(regionCode);
    }
}
std::optional<double> VPNHostFinder::lat() {
    auto* request = hostsRequest();
    return request ? request->lat : std::nullopt;
}
void VPNHostFinder::setLat(std::optional<double> lat) {
    if (auto* request = hostsRequest()) {
        request->lat = lat;
    }
}
std::optional<double> VPNHostFinder::lon() {
    auto* request = hostsRequest();
    return request ? request->lon : std::nullopt;
}
void VPNHostFinder::setLon(std::optional<double> lon) {
    if (auto* request = hostsRequest()) {
        request->lon = lon;
    }
}
void VPNHostFinder::setLocation(std::optional<std::pair<double, double>> coordinate) {
    // A missing coordinate clears both latitude and longitude; a pair is taken as latitude first,
    // longitude second.
    setLat(coordinate ? std::optional<double>(coordinate->first) : std::nullopt);
    setLon(coordinate ? std::optional<double>(coordinate->second) : std::nullopt);
}

void VPNHostFinder::startFindingHosts() {
    // Keeps the finder alive through this call, since failWithError hands control to the delegate,
    // which may drop its last reference.
    auto keep = shared_from_this();
    // When timeout_ is positive, the deadline is armed before the request, so it bounds the hosts
    // call and the pinging together. The timer keeps only a weak reference and does nothing once
    // the finder is gone.
    if (timeout_ > 0) {
        std::weak_ptr<VPNHostFinder> weak = weak_from_this();
        deadlineTimer_ = plat::RunLoop::current().addTimer(
            std::chrono::duration_cast<plat::Duration>(std::chrono::duration<double>(timeout_)),
            std::nullopt, [weak](plat::Timer&) {
                if (auto self = weak.lock()) {
                    self->handleDeadlineExceeded();
                }
            });
    }
    auto* request = hostsRequest();
    // Failing here also drops the deadline timer armed just above.
    if (request == nullptr) {
        failWithError(plat::http::urlError(plat::http::kURLErrorBadURL, "",
                                           "the service root setting is not a valid URL"));
        return;
    }
    // The body is built only now, after any accessor writes, and is logged as text below.
    request->populateBody();
    Logger::shared().debug("VPNHostFinder - Calling hosts API ({} - {})", request->url,
                           std::string_view(reinterpret_cast<const char*>(request->body.data()),
                                            request->body.size()));
    auto configuration = plat::http::Configuration::defaultSessionConfiguration();
    configuration.maximumResponseSize = kMaximumHostsAnswerSize;
    // A restart cancels the earlier session and frees it from the main queue, so it is not
    // destroyed in the middle of one of its own callbacks.
    if (hostsSession_) {
        hostsSession_->cancel();
        releaseLater(std::move(hostsSession_));
    }
    hostsSession_ = std::make_shared<SimpleHTTPSession>(std::move(configuration));
    hostsSession_->setupRequest(*request, weak_from_this(), true,
                                ResponseClass::of<HostsURLResponse>());
}

void VPNHostFinder::simpleHTTPSessionDidReceiveResponse(
    SimpleHTTPSession& /*session*/, std::shared_ptr<SimpleHTTPResponse> response) {
    auto keep = shared_from_this();
    // This runs inside the session's callback, so the session is freed later rather than here.
    releaseLater(std::move(hostsSession_));
    const auto* hosts = dynamic_cast<const HostsURLResponse*>(response.get());
    // A response of another type counts as a malformed answer; otherwise the response's own error
    // is reported.
    if (hosts == nullptr || hosts->error()) {
        failWithError(hosts != nullptr
                          ? *hosts->error()
                          : plat::Error(kHostsAPIErrorDomain, kHostsAPIMalformedAnswer));
        return;
    }
    clusters_ = hosts->clusters();
    // The total logged is the kept count plus the dropped count, e.g. 12 kept and 3 dropped logs
    // 15.
    if (hosts->droppedClusters() > 0) {
        Logger::shared().warning(
            "VPNHostFinder - The hosts API listed {} clusters; only the first {} are used",
            hosts->clusters().size() + hosts->droppedClusters(), kMaximumClusters);
    }
    Logger::shared().info("VPNHostFinder - Did receive clusters: {}", describeClusters(*clusters_));
    // The delegate is told before any ping is sent, when all latencies are still unset.
    if (auto delegate = delegate_.lock()) {
        delegate->hostFinderHasHosts(*this);
    }
    // Placeholders rise with the index, e.g. clusters 0, 1 and 2 get kUnmeasuredLatency plus 0, 1
    // and 2, so clusters never measured keep the API's order among themselves when sorted.
    for (std::size_t index = 0; index < clusters_->size(); ++index) {
        (*clusters_)[index].setLatency(kUnmeasuredLatency + static_cast<double>(index));
    }
    startPinging();
}

void VPNHostFinder::simpleHTTPSessionDidFailWithError(SimpleHTTPSession& /*session*/,
                                                      const plat::Error& error,
                                                      std::int64_t /*statusCode*/) {
    auto keep = shared_from_this();
    releaseLater(std::move(hostsSession_));
    failWithError(error);
}

void VPNHostFinder::startPinging() {
    // Zero pings or fewer than two clusters leave nothing to rank, so the search ends with the
    // placeholder order. clusters_ is always set by the response handler before this runs.
    if (pingCount_ == 0 || clusters_->size() < 2) {
        finish();
        return;
    }
    // pingStart_ is both the common start time for every latency and the flag that pinging is
    // live; stopPinging clears it.
    pingStart_ = std::chrono::steady_clock::now();
    pingersMade_ = 0;
    std::vector<std::shared_ptr<SimplePing>> made;
    for (std::size_t index = 0; index < clusters_->size(); ++index) {
        // A cluster without hosts has nothing to ping and keeps its placeholder.
        const auto host = (*clusters_)[index].firstHost();
        if (!host) {
            continue;
        }
        auto pinger = SimplePing::simplePingWithHostName(*host);
        pinger->setDelegate(weak_from_this());
        // The cluster index is stored on the pinger so that pingerFinished can find the cluster
        // again.
        pinger->setUserData(index);
        pingers_.push_back(Pinging{pinger, nullptr});
        made.push_back(std::move(pinger));
    }
    // All pingers are registered before any of them starts, so pingersMade_ is final before a
    // callback can count against it.
    pingersMade_ = made.size();
    // Every cluster had no host, so nothing was started and the search ends at once.
    if (made.empty()) {
        stopPinging();
        finish();
        return;
    }
    for (const auto& pinger : made) {
        // A pinger that fails at once may end the search before the others start.
        if (!pingStart_) {
            break;
        }
        armReplyTimer(*pinger);
        pinger->start();
    }
}

void VPNHostFinder::armReplyTimer(SimplePing& pinger) {
    // Timers live in the pingers_ entry, so a pinger that has already been removed gets no timer.
    auto it = std::find_if(pingers_.begin(), pingers_.end(),
                           [&](const Pinging& p) { return p.pinger.get() == &pinger; });
    if (it == pingers_.end()) {
        return;
    }
    std::weak_ptr<VPNHostFinder> weak = weak_from_this();
    std::weak_ptr<SimplePing> weakPinger = pinger.weak_from_this();
    // Re-armed after each sent packet via simplePingDidSendPacket, so the stored timer counts from
    // the latest send. Both references are weak, so if the finder or the pinger is gone when the
    // timer fires, nothing happens; otherwise it stops the pinger and counts it as failed.
    it->replyTimer = plat::RunLoop::current().addTimer(
        std::chrono::duration_cast<plat::Duration>(std::chrono::duration<double>(replyTimeout_)),
        std::nullopt, [weak, weakPinger](plat::Timer&) {
            auto self = weak.lock();
            auto pinger = weakPinger.lock();
            if (!self || !pinger) {
                return;
            }
            Logger::shared().debug("VPNHostFinder - no ping response from {} within {:.1f}s",
                                   describeHost(*pinger), self->replyTimeout_);
            pinger->stop();
            self->pingerFinished(*pinger, false);
        });
}

void VPNHostFinder::stopPinging() {
    // Each pinger is stopped and its timer dropped, and the pinger is freed later, since this can
    // be reached from inside a pinger's own callback.
    for (auto& pinging : pingers_) {
        pinging.pinger->stop();
        pinging.replyTimer.reset();
        releaseLater(std::move(pinging.pinger));
    }
    pingers_.clear();
    // Clearing pingStart_ makes late callbacks fall through the guard in pingerFinished and ends
    // the start loop in startPinging.
    pingStart_.reset();
}

void VPNHostFinder::simplePingDidStartWithAddress(SimplePing& pinger, const SockaddrData&) {
    Logger::shared().debug("VPNHostFinder - starting to ping {}", describeHost(pinger));
    // The first echo goes out once the pinger reports the address it resolved.
    pinger.sendPingWithData();
}

void VPNHostFinder::simplePingDidSendPacket(SimplePing& pinger, const std::vector<std::uint8_t>&) {
    armReplyTimer(pinger);
}

void VPNHostFinder::simplePingDidReceivePingResponsePacket(SimplePing& pinger,
                                                           const std::vector<std::uint8_t>&) {
    Logger::shared().debug("VPNHostFinder - did receive ping response");
    // Stops once the pinger's next sequence number reaches pingCount_. E.g. with pingCount_ 3, a
    // reply seen when the next number is 2 sends another echo, and at 3 the pinger succeeds.
    if (pingCount_ <= pinger.nextSequenceNumber()) {
        pinger.stop();
        pingerFinished(pinger, true);
    } else {
        pinger.sendPingWithData();
    }
}

void VPNHostFinder::simplePingDidFailWithError(SimplePing& pinger, const plat::Error& error) {
    Logger::shared().debug("VPNHostFinder - pings failed: {}", describeError(error));
    // On this failure path the cluster keeps its placeholder latency.
    pingerFinished(pinger, false);
}

void VPNHostFinder::simplePingDidFailToSendPacket(SimplePing& pinger,
                                                  const std::vector<std::uint8_t>&,
                                                  const plat::Error& error) {
    Logger::shared().debug("VPNHostFinder - ping failed to send: {}", describeError(error));
    // The pinger is stopped before the failure is counted, and its cluster keeps its placeholder
    // latency.
    pinger.stop();
    pingerFinished(pinger, false);
}

void VPNHostFinder::pingerFinished(SimplePing& pinger, bool success) {
    // Keeps the finder alive, since finish may lead the delegate to drop it.
    auto keep = shared_from_this();
    auto it = std::find_if(pingers_.begin(), pingers_.end(),
                           [&](const Pinging& p) { return p.pinger.get() == &pinger; });
    // Callbacks that arrive after the pinger was removed, or after pinging was stopped, are
    // ignored.
    if (it == pingers_.end() || !pingStart_ || !clusters_) {
        return;
    }
    const std::size_t index = static_cast<std::size_t>(pinger.userData());
    // The index came from setUserData and is checked against clusters_ before use.
    VPNCluster* cluster = index < clusters_->size() ? &(*clusters_)[index] : nullptr;
    if (cluster != nullptr) {
        if (success) {
            // Latency is the time since the common start divided by the ping count, e.g. 0.6 s for
            // 3 pings gives 0.2 s. This time covers everything since pinging began for all
            // pingers.
            const std::chrono::duration<double> elapsed =
                std::chrono::steady_clock::now() - *pingStart_;
            cluster->setLatency(elapsed.count() / pingCount_);
            Logger::shared().notice("VPNHostFinder - {} latency: {:.3f}s", cluster->description(),
                                    cluster->latency());
        } else {
            Logger::shared().notice("VPNHostFinder - {} latency: failed", cluster->description());
        }
    }
    it->replyTimer.reset();
    releaseLater(std::move(it->pinger));
    pingers_.erase(it);
    // Ended pingers count whether they failed or not, e.g. with 5 made and 2 still running, 3 have
    // finished.
    const std::size_t finished = pingersMade_ - pingers_.size();
    // The search ends when no pinger is left or when enough have ended, without waiting for the
    // slowest ones.
    if (pingers_.empty() || finished >= kMostRelevantClusterCount) {
        stopPinging();
        finish();
    }
}

void VPNHostFinder::finish() {
    auto keep = shared_from_this();
    Logger::shared().info("VPNHostFinder - Did finish");
    // Dropping the deadline timer means it cannot fire after finishing.
    deadlineTimer_.reset();
    if (auto delegate = delegate_.lock()) {
        delegate->hostFinderIsFinished(*this);
    }
    // setFinished comes after the delegate call, so a blocked synchronous caller wakes only once
    // the delegate has run.
    setFinished();
}

void VPNHostFinder::failWithError(const plat::Error& error) {
    auto keep = shared_from_this();
    Logger::shared().warning("VPNHostFinder - Did fail with error: {}", describeError(error));
    deadlineTimer_.reset();
    if (auto delegate = delegate_.lock()) {
        delegate->hostFinderDidFailWithError(*this, error);
    }
    setFinished();
}

void VPNHostFinder::handleDeadlineExceeded() {
    // The timer may fire after the search has already ended, and then it does nothing.
    if (isFinished()) {
        return;
    }
    auto keep = shared_from_this();
    Logger::shared().warning("VPNHostFinder - deadline exceeded");
    // What was measured so far is kept and reported as a normal finish. If clusters_ was never
    // set, orderedHosts gives nullopt.
    stopFindingHosts();
    finish();
}

void VPNHostFinder::stopFindingHosts() {
    deadlineTimer_.reset();
    if (hostsSession_) {
        hostsSession_->cancel();
        hostsSession_.reset();
    }
    stopPinging();
}

void VPNHostFinder::setFinished() {
    {
        std::lock_guard lock(finishedMutex_);
        isFinished_ = true;
    }
    // The notify happens outside the lock; waiters re-check isFinished_ under the lock, so no
    // wake-up is lost.
    finishedCondition_.notify_all();
}

bool VPNHostFinder::isFinished() const {
    std::lock_guard lock(finishedMutex_);
    return isFinished_;
}

std::vector<VPNCluster> VPNHostFinder::mostRelevantClusters() const {
    if (!clusters_) {
        return {};
    }
    // Sorts a copy, so clusters_ keeps the API order, and stable_sort keeps equal latencies in
    // that order. The result is cut to at most kMostRelevantClusterCount clusters.
    std::vector<VPNCluster> sorted = *clusters_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const VPNCluster& a, const VPNCluster& b) {
        return a.latency() < b.latency();
    });
    sorted.resize(std::min(sorted.size(), kMostRelevantClusterCount));
    return sorted;
}

std::optional<std::vector<std::string>> VPNHostFinder::orderedHosts() const {
    std::optional<std::vector<std::string>> hosts;
    // nullopt means no cluster list was received, while a received list can still give an empty
    // host list. Hosts are concatenated cluster by cluster in rank order.
    if (clusters_) {
        hosts.emplace();
        for (const auto& cluster : mostRelevantClusters()) {
            hosts->insert(hosts->end(), cluster.hosts().begin(), cluster.hosts().end());
        }
    }
    Logger::shared().notice("VPNHostFinder - Returning ordered hosts: {}", describeHosts(hosts));
    return hosts;
}

void VPNHostFinder::withHosts(HostsCallback callback) {
    // The real delegate is held strongly and the finder becomes its own delegate, so the two
    // overrides below run the callback and then restore the real delegate.
    savedDelegate_ = delegate_.lock();
    delegate_ = weak_from_this();
    hostsBlock_ = std::move(callback);
    startFindingHosts();
}

void VPNHostFinder::hostFinderIsFinished(VPNHostFinder& /*finder*/) {
    // The callback is taken out and the member cleared before the callback runs, so it runs at
    // most once even if it re-enters the finder. A moved-from std::function is not guaranteed to
    // be empty, hence the explicit clear.
    auto block = std::move(hostsBlock_);
    hostsBlock_ = nullptr;
    delegate_ = savedDelegate_;
    savedDelegate_.reset();
    if (block) {
        block(orderedHosts(), std::nullopt);
    }
}

void VPNHostFinder::hostFinderDidFailWithError(VPNHostFinder& /*finder*/,
                                               const plat::Error& error) {
    auto block = std::move(hostsBlock_);
    hostsBlock_ = nullptr;
    delegate_ = savedDelegate_;
    savedDelegate_.reset();
    if (block) {
        block(std::nullopt, error);
    }
}

std::optional<std::vector<std::string>> VPNHostFinder::findHostsSynchronously() {
    auto keep = shared_from_this();
    plat::RunLoop& main = plat::RunLoop::main();
    // On the main loop itself, the search is driven by pumping the loop in 100 ms slices until it
    // finishes; the delegate is cleared meanwhile, so no delegate callback runs.
    if (main.isCurrent()) {
        // The answer comes on this very loop: serve it while waiting.
        savedDelegate_ = delegate_.lock();
        delegate_.reset();
        startFindingHosts();
        while (!isFinished()) {
            main.runOnce(plat::kDefaultRunLoopMode, std::chrono::milliseconds(100));
        }
        delegate_ = savedDelegate_;
        savedDelegate_.reset();
        return orderedHosts();
    }
    // From another thread, the search is started on the main loop while this thread blocks on the
    // finished flag; keep holds the finder alive inside the posted task.
    main.post([keep] {
        keep->savedDelegate_ = keep->delegate_.lock();
        keep->delegate_.reset();
        keep->startFindingHosts();
    });
    {
        std::unique_lock lock(finishedMutex_);
        finishedCondition_.wait(lock, [this] { return isFinished_; });
    }
    // The main thread puts the delegate back and reads the result, so that nothing of the search
    // runs there any more once this returns.
    std::mutex mutex;
    std::condition_variable done;
    // The outer optional tells "not delivered yet" apart from a nullopt result.
    std::optional<std::optional<std::vector<std::string>>> result;
    main.post([&, keep] {
        keep->delegate_ = keep->savedDelegate_;
        keep->savedDelegate_.reset();
        auto hosts = keep->orderedHosts();
        // notify_all runs with the mutex held, so the waiter cannot return and destroy these
        // locals before the task has released the mutex.
        std::lock_guard lock(mutex);
        result = std::move(hosts);
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return result.has_value(); });
    return std::move(*result);
}

}  // namespace velt
