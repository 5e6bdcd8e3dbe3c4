#pragma once
// Finds the VPN hosts nearest in network latency.
//
// The finder asks the service's hosts API for the clusters that suit the user (HostsURLRequest),
// pings the first host of every cluster with ICMP echo requests (SimplePing), orders the clusters
// by the measured time per echo exchange and answers the hosts of the three fastest clusters.
// Clusters that were not measured keep the placeholder latency 86400 + their index in the answer,
// so they sort after every measured one and keep the service's order among themselves.
//
// Three forms:
//  - delegate: set the delegate and call startFindingHosts();
//  - callback: withHosts() calls back once, with the ordered hosts or with the error;
//  - synchronous: findHostsSynchronously() blocks until the search ends and returns the hosts.
// A finder serves one search: isFinished() is never cleared.
//
// Bounds: the answer is read up to kMaximumHostsAnswerSize and its clusters and hosts are capped
// (HostsURLRequest.h), so at most kMaximumClusters pingers (one socket each) run at once, each
// with one echo in flight; pingCount() is capped at kMaximumPingCount; every echo exchange (the
// name's resolution included for the first) must end within replyTimeout(), else that host
// counts as failed, so a host that never answers ends the search even without a deadline.
//
// Threading: the finder belongs to the main thread (the hosts API answers there and the pingers
// run on its loop); make it with create() and use it there, except findHostsSynchronously(),
// which may be called from any thread: on the main thread it serves the main loop while it waits;
// elsewhere it hands the search to the main thread, whose loop must be running, and returns once
// nothing of the search runs there any more. Events reach the delegate on the main thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plat/error.h"
#include "plat/run_loop.h"
#include "velt/HostsURLRequest.h"
#include "velt/SimpleHTTPSession.h"
#include "velt/SimplePing.h"
#include "velt/VPNCluster.h"

namespace velt {

class VPNHostFinder;

inline constexpr std::size_t kMostRelevantClusterCount = 3;
inline constexpr unsigned kMaximumPingCount = 20;
inline constexpr double kDefaultReplyTimeout = 5.0;
// The latency of a cluster that was not measured: this plus its index.
inline constexpr double kUnmeasuredLatency = 86400.0;

// Every operation is optional: the defaults do nothing.
class VPNHostFinderDelegate {
  public:
    virtual ~VPNHostFinderDelegate() = default;
    virtual void hostFinderHasHosts(VPNHostFinder& finder) { (void)finder; }
    virtual void hostFinderIsFinished(VPNHostFinder& finder) { (void)finder; }
    virtual void hostFinderDidFailWithError(VPNHostFinder& finder, const plat::Error& error) {
        (void)finder;
        (void)error;
    }
};

class VPNHostFinder : public std::enable_shared_from_this<VPNHostFinder>,
                      public VPNHostFinderDelegate,
                      public SimpleHTTPSessionDelegate,
                      public SimplePingDelegate {
  public:
    using HostsCallback = std::function<void(std::optional<std::vector<std::string>> hosts,
                                             std::optional<plat::Error> error)>;

    static std::shared_ptr<VPNHostFinder> create(
        std::weak_ptr<VPNHostFinderDelegate> delegate = {});
    ~VPNHostFinder() override;
    VPNHostFinder(const VPNHostFinder&) = delete;
    VPNHostFinder& operator=(const VPNHostFinder&) = delete;

    const std::weak_ptr<VPNHostFinderDelegate>& delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<VPNHostFinderDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    // Echo replies wanted from each host; 0 pings nothing. Capped at kMaximumPingCount.
    unsigned pingCount() const { return pingCount_; }
    void setPingCount(unsigned pingCount);
    // Deadline of the whole search in seconds; 0 or less: none.
    double timeout() const { return timeout_; }
    void setTimeout(double timeout) { timeout_ = timeout; }
    // Longest wait for one echo reply in seconds (positive; others are ignored).
    double replyTimeout() const { return replyTimeout_; }
    void setReplyTimeout(double seconds);

    // The fields of the hosts request (made on first use of any of them). A request cannot be made
    // while the service root setting is invalid: the setters then do nothing and the getters
    // answer nullopt, and a search fails.
    std::optional<std::string> email();
    void setEmail(std::optional<std::string> email);
    std::optional<std::string> regionCode();
    void setRegionCode(std::optional<std::string> regionCode);
    std::optional<double> lat();
    void setLat(std::optional<double> lat);
    std::optional<double> lon();
    void setLon(std::optional<double> lon);
    // Sets lat and lon from a coordinate (latitude, longitude), or clears both.
    void setLocation(std::optional<std::pair<double, double>> coordinate);

    void startFindingHosts();
    void stopFindingHosts();
    std::optional<std::vector<std::string>> findHostsSynchronously();
    void withHosts(HostsCallback callback);

    bool hasHosts() const { return clusters_.has_value(); }
    const std::optional<std::vector<VPNCluster>>& clusters() const { return clusters_; }
    std::vector<VPNCluster> mostRelevantClusters() const;
    // The hosts of the most relevant clusters, cluster after cluster; nullopt before the clusters
    // arrived.
    std::optional<std::vector<std::string>> orderedHosts() const;
    // Thread-safe.
    bool isFinished() const;

    // Delegate operations of the finder's session, pingers and callback form.
    void simpleHTTPSessionDidReceiveResponse(SimpleHTTPSession& session,
                                             std::shared_ptr<SimpleHTTPResponse> response) override;
    void simpleHTTPSessionDidFailWithError(SimpleHTTPSession& session, const plat::Error& error,
                                           std::int64_t statusCode) override;
    void simplePingDidStartWithAddress(SimplePing& pinger, const SockaddrData& address) override;
    void simplePingDidFailWithError(SimplePing& pinger, const plat::Error& error) override;
    void simplePingDidSendPacket(SimplePing& pinger,
                                 const std::vector<std::uint8_t>& packet) override;
    void simplePingDidFailToSendPacket(SimplePing& pinger, const std::vector<std::uint8_t>& packet,
                                       const plat::Error& error) override;
    void simplePingDidReceivePingResponsePacket(SimplePing& pinger,
                                                const std::vector<std::uint8_t>& packet) override;
    void hostFinderIsFinished(VPNHostFinder& finder) override;
    void hostFinderDidFailWithError(VPNHostFinder& finder, const plat::Error& error) override;

  private:
    struct Pinging {
        std::shared_ptr<SimplePing> pinger;
        std::unique_ptr<plat::Timer> replyTimer;
    };

    explicit VPNHostFinder(std::weak_ptr<VPNHostFinderDelegate> delegate);
    HostsURLRequest* hostsRequest();
    void startPinging();
    void stopPinging();
    void armReplyTimer(SimplePing& pinger);
    void pingerFinished(SimplePing& pinger, bool success);
    void finish();
    void failWithError(const plat::Error& error);
    void handleDeadlineExceeded();
    void setFinished();

    std::weak_ptr<VPNHostFinderDelegate> delegate_;
    unsigned pingCount_ = 3;
    double timeout_ = 0;
    double replyTimeout_ = kDefaultReplyTimeout;
    std::unique_ptr<plat::Timer> deadlineTimer_;
    std::optional<HostsURLRequest> hostsRequest_;
    bool hostsRequestMade_ = false;
    std::shared_ptr<SimpleHTTPSession> hostsSession_;
    std::optional<std::vector<VPNCluster>> clusters_;
    std::optional<std::chrono::steady_clock::time_point> pingStart_;
    std::vector<Pinging> pingers_;
    std::size_t pingersMade_ = 0;
    mutable std::mutex finishedMutex_;
    std::condition_variable finishedCondition_;
    bool isFinished_ = false;
    std::shared_ptr<VPNHostFinderDelegate> savedDelegate_;
    HostsCallback hostsBlock_;
};

}  // namespace velt
