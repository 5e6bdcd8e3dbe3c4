// The network monitor on a real configuration-store folder, in virtual time: each test runs on a
// thread of its own whose run loop uses a manual clock.

#include "engine/NetworkManager.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plat/clock.h"
#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "testsupport/network_seed.h"
#include "testsupport/store_folder.h"
#include "testsupport/wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NetworkSeed;
using velt::NetworkManager;
using velt::NetworkProfile;

struct Report {
    std::string kind;  // "detect" or "update"
    std::shared_ptr<NetworkProfile> profile;
    plat::Duration at;  // virtual time since the start
};

class RecordingDelegate : public velt::NetworkManagerDelegate {
  public:
    explicit RecordingDelegate(std::function<plat::Duration()> elapsed)
        : elapsed_(std::move(elapsed)) {}
    void networkManagerDidDetectNetworkProfile(
        NetworkManager&, const std::shared_ptr<NetworkProfile>& profile) override {
        reports.push_back({"detect", profile, elapsed_()});
    }
    void networkManagerDidUpdateNetworkProfile(
        NetworkManager&, const std::shared_ptr<NetworkProfile>& profile) override {
        reports.push_back({"update", profile, elapsed_()});
    }
    int count(const std::string& kind) const {
        int n = 0;
        for (const auto& r : reports)
            n += r.kind == kind;
        return n;
    }
    const Report* last(const std::string& kind) const {
        for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
            if (it->kind == kind)
                return &*it;
        }
        return nullptr;
    }
    std::vector<Report> reports;

  private:
    std::function<plat::Duration()> elapsed_;
};

// A store folder, a seeded network, a manual clock on a fresh thread's loop, a monitor and its
// recording delegate.
class Monitor {
  public:
    explicit Monitor(const NetworkSeed& first) : network_(folder_) {
        EXPECT_TRUE(network_.seed(first));
        loop_.setClock(clock_);
        // The profiles' wall clock moves with the manual clock.
        network_.now = [this] { return 1.7e9 + std::chrono::duration<double>(elapsed()).count(); };
        delegate_ = std::make_shared<RecordingDelegate>([this] { return elapsed(); });
        NetworkManager::Options options;
        options.storeOptions = folder_.options();
        options.profileEnvironment = network_.environment();
        options.center = &center_;
        manager_ = std::make_unique<NetworkManager>(delegate_, options);
    }

    plat::Duration elapsed() const { return clock_->now() - start_; }
    // Writes a change and serves the loop until the monitor has detected it.
    void change(const NetworkSeed& seed) {
        const int before = delegate_->count("detect");
        ASSERT_TRUE(network_.seed(seed));
        ASSERT_TRUE(
            testsupport::runUntil(loop_, [&] { return delegate_->count("detect") > before; }));
    }
    // Moves virtual time on in steps of at most 100 ms, handling what became due after each.
    void advance(plat::Duration by) {
        while (by > plat::Duration::zero()) {
            const plat::Duration step = std::min<plat::Duration>(by, 100ms);
            clock_->advance(step);
            by -= step;
            while (loop_.runOnce(plat::kDefaultRunLoopMode, 0s)) {
            }
        }
    }

    testsupport::SeededNetwork& network() { return network_; }
    RecordingDelegate& delegate() { return *delegate_; }
    NetworkManager& manager() { return *manager_; }
    std::weak_ptr<RecordingDelegate> dropDelegate() {
        std::weak_ptr<RecordingDelegate> weak = delegate_;
        delegate_.reset();
        return weak;
    }

  private:
    testsupport::StoreFolder folder_;
    testsupport::SeededNetwork network_;
    plat::RunLoop& loop_ = plat::RunLoop::current();
    std::shared_ptr<plat::ManualClock> clock_ = std::make_shared<plat::ManualClock>();
    plat::TimePoint start_ = clock_->now();
    plat::NotificationCenter center_;
    std::shared_ptr<RecordingDelegate> delegate_;
    std::unique_ptr<NetworkManager> manager_;
};

// Runs `body` on a new thread, so its run loop is fresh and takes the manual clock.
void onFreshThread(const std::function<void()>& body) {
    std::thread(body).join();
}

NetworkSeed ethernet(const std::string& router) {
    NetworkSeed seed;
    seed.router = router;
    return seed;
}

TEST(NetworkManager, FirstReadySnapshotIsDetectedAndUpdatedAtOnce) {
    onFreshThread([] {
        Monitor monitor(ethernet("192.168.1.1"));
        const auto& reports = monitor.delegate().reports;
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].kind, "detect");
        EXPECT_EQ(reports[1].kind, "update");
        EXPECT_EQ(reports[1].at, plat::Duration::zero());
        EXPECT_EQ(reports[0].profile, reports[1].profile);
        EXPECT_EQ(reports[1].profile, monitor.manager().currentProfile());
        EXPECT_EQ(reports[1].profile->router(), "192.168.1.1");
        // Nothing more comes without a change.
        monitor.advance(10s);
        EXPECT_EQ(reports.size(), 2u);
    });
}

TEST(NetworkManager, BurstOfChangesGivesOneDetectEachAndOneUpdateAfterTheQuietTime) {
    onFreshThread([] {
        Monitor monitor(ethernet("192.168.1.1"));
        auto& delegate = monitor.delegate();
        const std::vector<std::string> routers = {"10.0.0.1", "10.0.1.1", "10.0.2.1"};
        for (const auto& router : routers) {
            monitor.change(ethernet(router));
            EXPECT_EQ(delegate.last("detect")->profile->router(), router);
            EXPECT_EQ(delegate.last("detect")->at, monitor.elapsed());
            monitor.advance(1s);
        }
        EXPECT_EQ(delegate.count("detect"), 4);
        EXPECT_EQ(delegate.count("update"), 1);  // the first snapshot's only

        // 3.0 s after the last change (made at 2 s), not before.
        monitor.advance(1900ms);
        EXPECT_EQ(delegate.count("update"), 1);
        monitor.advance(100ms);
        ASSERT_EQ(delegate.count("update"), 2);
        EXPECT_EQ(delegate.last("update")->at, 5s);
        EXPECT_EQ(delegate.last("update")->profile, delegate.last("detect")->profile);
        EXPECT_EQ(delegate.last("update")->profile->router(), "10.0.2.1");

        monitor.advance(30s);
        EXPECT_EQ(delegate.count("update"), 2);
        EXPECT_EQ(delegate.count("detect"), 4);
    });
}

TEST(NetworkManager, WiFiWithoutNameIsRetriedEverySecondUntilReady) {
    onFreshThread([] {
        NetworkSeed wifi;
        wifi.ifname = "wlan0";
        wifi.hardware = "AirPort";
        wifi.wifiInterface = "wlan0";
        Monitor monitor(wifi);
        auto& delegate = monitor.delegate();
        ASSERT_EQ(delegate.count("detect"), 1);
        EXPECT_TRUE(delegate.last("detect")->profile->isAirport());
        EXPECT_FALSE(delegate.last("detect")->profile->isReady());
        EXPECT_EQ(delegate.count("update"), 0);

        // Without a name a Wi-Fi snapshot becomes ready only when older than 10.0 s: the retry at
        // 11.0 s is the first to report it.
        monitor.advance(10500ms);
        EXPECT_EQ(delegate.count("update"), 0);
        monitor.advance(500ms);
        ASSERT_EQ(delegate.count("update"), 1);
        EXPECT_EQ(delegate.last("update")->at, 11s);

        // Joining a network rewrites the watched AirPort key: a new snapshot, which carries the
        // name and is reported 3.0 s later.
        wifi.association = plat::WiFiAssociation{"Cafe", "02:00:00:00:00:07", 0};
        monitor.change(wifi);
        const auto joined = delegate.last("detect")->profile;
        EXPECT_EQ(joined->ssid(), "Cafe");
        monitor.advance(2999ms);
        EXPECT_EQ(delegate.count("update"), 1);
        monitor.advance(1ms);
        ASSERT_EQ(delegate.count("update"), 2);
        EXPECT_EQ(delegate.last("update")->profile, joined);
    });
}

TEST(NetworkManager, ReportsStopWithTheDelegate) {
    onFreshThread([] {
        Monitor monitor(ethernet("192.168.1.1"));
        auto kept = monitor.manager().currentProfile();
        // Held weakly: dropping ours ends it.
        EXPECT_TRUE(monitor.dropDelegate().expired());
        ASSERT_TRUE(monitor.network().seed(ethernet("10.9.9.1")));
        // The change is still taken in; nobody is told.
        ASSERT_TRUE(
            testsupport::runUntil([&] { return monitor.manager().currentProfile() != kept; }));
        monitor.advance(5s);
        EXPECT_EQ(monitor.manager().currentProfile()->router(), "10.9.9.1");
    });
}

}  // namespace
