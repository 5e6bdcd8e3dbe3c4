// The client status and its wrappers, on a manual clock: what observers of the buffered wrapper
// see during bursts and steady changes, forwarding, and the simulator's overrides.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plat/clock.h"
#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "qlnkit/QLKClientStatus.h"

namespace velt {
namespace {

using namespace std::chrono_literals;

// Stands in for the connection controller: plain values, isNetworkTrusted derived from
// networkTrust as the controller declares it.
class Producer : public QLKClientStatus {
  public:
    plat::Value valueForKey(std::string_view key) const override {
        if (key == "isNetworkTrusted") {
            return plat::Value(networkTrust() != 0);
        }
        const auto it = values.find(key);
        return it != values.end() ? it->second : plat::Value();
    }
    std::vector<std::string> keysForValuesAffectingValueForKey(
        std::string_view key) const override {
        return key == "isNetworkTrusted" ? std::vector<std::string>{"networkTrust"}
                                         : std::vector<std::string>{};
    }
    void set(const std::string& key, plat::Value value) {
        // Announcing will before storing and did after lets observers registered with prior see
        // the old value first; insert_or_assign also accepts keys that are not yet in the map.
        willChangeValueForKey(key);
        values.insert_or_assign(key, std::move(value));
        didChangeValueForKey(key);
    }

    // These starting values are what the tests read as "before": connection 0, trust 0 and the
    // name "Home", as in the expected transitions 0->3 and "Home"->null.
    plat::Value::Dict values{
        {"veltConnectionStatus", 0}, {"networkTrust", 0}, {"networkName", "Home"}};
};

// Everything an observer of a wrapper sees, in order, stamped with the manual clock's time.
struct Recorder {
    // Held by reference, so the observed wrapper must outlive the Recorder.
    plat::Observable& status;
    const plat::ManualClock& clock;
    plat::TimePoint start;
    std::vector<std::string> events;
    // Gets one entry per DID notification only, so its size counts flushes or batches.
    std::vector<plat::TimePoint> didTimes;
    // The registration tokens are kept for the Recorder's lifetime.
    std::vector<plat::ObserverToken> keys;
    std::vector<plat::NotificationCenter::Token> notes;

    // start is taken at construction, so msSinceStart counts from the moment the Recorder was
    // built, not from the start of the test.
    Recorder(plat::Observable& s, const plat::ManualClock& c, plat::NotificationCenter& center,
             std::vector<std::string> observed)
        : status(s), clock(c), start(c.now()) {
        for (const std::string& key : observed) {
            // With prior set, each change reaches the callback twice: first as "will key", then as
            // "did key old->new" with both values written as JSON.
            keys.push_back(status.addObserver(key, {.prior = true}, [this](const auto& change) {
                events.push_back(change.isPrior ? "will " + change.keyPath
                                                : "did " + change.keyPath + " " +
                                                      plat::toJson(change.oldValue) + "->" +
                                                      plat::toJson(change.newValue));
            }));
        }
        // The sender filter is the wrapper itself, so a batch the producer posts shows up here
        // only if the wrapper posts it again for itself.
        notes.push_back(center.addObserver(kClientStatusWillUpdateNotification, &status,
                                           [this](const auto&) { events.push_back("WILL"); }));
        notes.push_back(
            center.addObserver(kClientStatusDidUpdateNotification, &status, [this](const auto&) {
                events.push_back("DID");
                didTimes.push_back(clock.now());
            }));
    }
    // For example, a DID stamped 20 ms after start returns 20.
    long msSinceStart(plat::TimePoint t) const {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
    }
};

class ClientStatus : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Every test of this program runs its main loop on one manual clock.
        static const auto manual = std::make_shared<plat::ManualClock>();
        // The clock is installed before any test creates a timer on the main loop.
        plat::RunLoop::main().setClock(manual);
        // The pointer stays valid because the function-local static shared_ptr lives until the
        // program exits.
        clock = manual.get();
    }
    // Moves time forward in 1 ms steps, serving the loop at each, as a real loop would.
    void advance(plat::Duration by) {
        // For example, advance(5ms) takes five 1 ms steps and serves the loop once at each, with
        // no wait. A timer due at an intermediate millisecond therefore fires at exactly that
        // time, and didTimes are exact to the millisecond.
        const plat::TimePoint end = clock->now() + by;
        while (clock->now() < end) {
            clock->advance(1ms);
            plat::RunLoop::main().runOnce(plat::kDefaultRunLoopMode, plat::Duration::zero());
        }
    }

    static plat::ManualClock* clock;
    // Each test gets its own center, so no notification crosses from one test into another.
    plat::NotificationCenter center;
    std::shared_ptr<Producer> producer = std::make_shared<Producer>();
};
plat::ManualClock* ClientStatus::clock = nullptr;

TEST_F(ClientStatus, KeysAreExactlyTheThirteenProperties) {
    EXPECT_EQ(ClientStatusKeys(),
              (std::set<std::string, std::less<>>{
                  "isClientStatusReady", "networkConnectivity", "networkKind", "networkName",
                  "isBehindCaptivePortal", "isVeltBlocked", "isOverveltEngaged",
                  "veltConnectionStatus", "destination", "networkTrust", "isNetworkTrusted",
                  "isAccountForbidden", "needsSettingsSync"}));
}

// Reads are typed: 3 comes back as an unsigned kind, a null destination as nullopt, and a key
// outside the status set as an empty Value.
TEST_F(ClientStatus, WrapperReadsTheWrappedValuesWithTheirTypesAndForwardsChangesAndBatches) {
    producer->values = {{"isClientStatusReady", 1}, {"networkKind", 3},
                        {"networkName", "Cafe"},    {"isVeltBlocked", true},
                        {"destination", nullptr},   {"networkTrust", 0}};
    QLKClientStatusWrapper wrapper(producer, center);
    EXPECT_TRUE(wrapper.isClientStatusReady());
    EXPECT_EQ(wrapper.networkKind(), 3u);
    EXPECT_EQ(wrapper.networkName(), "Cafe");
    EXPECT_TRUE(wrapper.isVeltBlocked());
    EXPECT_FALSE(wrapper.isOverveltEngaged());  // missing reads as NO
    EXPECT_EQ(wrapper.destination(), std::nullopt);
    EXPECT_EQ(wrapper.valueForKey("notAStatusKey"), plat::Value());

    Recorder seen(wrapper, *clock, center, {"networkTrust", "isNetworkTrusted", "networkKind"});
    // The producer's own batch notifications are expected to come back as the wrapper's WILL and
    // DID. The derived key nests inside networkTrust: its will comes after networkTrust's will,
    // and its did comes before networkTrust's did.
    center.post(kClientStatusWillUpdateNotification, producer.get());
    producer->set("networkTrust", 3);
    center.post(kClientStatusDidUpdateNotification, producer.get());
    EXPECT_EQ(seen.events,
              (std::vector<std::string>{"WILL", "will networkTrust", "will isNetworkTrusted",
                                        "did isNetworkTrusted false->true", "did networkTrust 0->3",
                                        "DID"}));
    EXPECT_TRUE(wrapper.isNetworkTrusted());
}

// Changes come at 0, 5 and 10 ms. Each one pushes the flush to 10 ms after it, so the single flush
// lands at 20 ms.
TEST_F(ClientStatus, BurstIsAnnouncedOnceTenMillisecondsAfterItsLastChange) {
    QLKBufferedClientStatus buffered(producer, center);
    Recorder seen(buffered, *clock, center, {"veltConnectionStatus", "networkName"});
    producer->set("veltConnectionStatus", 1);
    advance(5ms);
    producer->set("veltConnectionStatus", 2);
    producer->set("networkName", nullptr);
    advance(5ms);
    producer->set("veltConnectionStatus", 3);
    // Until the flush observers read the values from before the burst.
    EXPECT_EQ(buffered.veltConnectionStatus(), 0u);
    EXPECT_EQ(buffered.networkName(), "Home");
    // The stash keeps the value each key had before its first change in the burst, which is why
    // the announcement reads 0->3 and not 2->3; the values 1 and 2 are never shown.
    EXPECT_EQ(buffered.stashedValues(),
              (plat::Value::Dict{{"veltConnectionStatus", 0}, {"networkName", "Home"}}));
    // At 19 ms, one millisecond short of the deadline.
    advance(9ms);
    EXPECT_TRUE(seen.events.empty());
    advance(1ms);
    // networkName is announced before veltConnectionStatus even though it changed later.
    EXPECT_EQ(seen.events,
              (std::vector<std::string>{
                  "WILL", "will networkName", "did networkName \"Home\"->null",
                  "will veltConnectionStatus", "did veltConnectionStatus 0->3", "DID"}));
    ASSERT_EQ(seen.didTimes.size(), 1u);
    EXPECT_EQ(seen.msSinceStart(seen.didTimes[0]), 20);
    EXPECT_EQ(buffered.veltConnectionStatus(), 3u);
    EXPECT_EQ(buffered.networkName(), std::nullopt);
    EXPECT_TRUE(buffered.stashedValues().empty());
    // After the flush no deadline is pending, and the next 200 ms bring no further DID.
    EXPECT_FALSE(buffered.flushDeadline());
    advance(200ms);
    EXPECT_EQ(seen.didTimes.size(), 1u);
}

// A change every 5 ms never leaves the 10 ms of quiet that a burst needs, so only the batch limit
// cuts batches.
TEST_F(ClientStatus, SteadyChangesFlushAtEachBatchDeadline) {
    QLKBufferedClientStatus buffered(producer, center);
    Recorder seen(buffered, *clock, center, {"veltConnectionStatus"});
    std::vector<long> flushes;
    // Registered without prior, so it fires once per flush with the flushed value.
    auto values = buffered.addObserver("veltConnectionStatus", {}, [&](const auto&) {
        flushes.push_back(seen.msSinceStart(clock->now()));
    });
    // Change i is made at (i-1)*5 ms, that is at 0 to 995 ms. The flush due at 100 ms runs during
    // the advance that reaches 100 ms, before the change made at 100 ms, and that change opens the
    // batch that flushes at 200 ms. The expected flush at 100 ms comes even though the value then
    // (20 % 4 = 0) equals the stashed 0.
    for (int i = 1; i <= 200; ++i) {  // every 5 ms for 1 s
        producer->set("veltConnectionStatus", i % 4);
        advance(5ms);
    }
    // Each batch is cut 100 ms after its first change; the next change opens the next one.
    std::vector<long> expected;
    for (long t = 100; t <= 1000; t += 100) {
        expected.push_back(t);
    }
    EXPECT_EQ(flushes, expected);
    EXPECT_EQ(seen.didTimes.size(), expected.size());
}

TEST_F(ClientStatus, QuickFlushValuesAnnounceAtOnce) {
    QLKBufferedClientStatus buffered(producer, center);
    // Reaching 2 on this key flushes at once, taking earlier pending changes with it.
    buffered.setQuickFlushValues(
        QLKBufferedClientStatus::QuickFlushValues{{"veltConnectionStatus", {plat::Value(2)}}});
    Recorder seen(buffered, *clock, center, {"veltConnectionStatus"});
    producer->set("veltConnectionStatus", 1);
    EXPECT_TRUE(seen.events.empty());
    producer->set("veltConnectionStatus", 2);
    // The announced old value is the stashed 0, not the pending 1.
    EXPECT_EQ(seen.events, (std::vector<std::string>{"WILL", "will veltConnectionStatus",
                                                     "did veltConnectionStatus 0->2", "DID"}));
    advance(200ms);
    EXPECT_EQ(seen.didTimes.size(), 1u);  // nothing left for the cancelled flush
}

// Flushes at 10 ms: the observer's reaction inside that flush opens a new batch.
TEST_F(ClientStatus, ChangesMadeByAnObserverDuringAFlushOpenTheNextBatch) {
    QLKBufferedClientStatus buffered(producer, center);
    Recorder seen(buffered, *clock, center, {"veltConnectionStatus", "networkTrust"});
    // When the connection shows as connected, the producer trusts the network.
    auto reaction = buffered.addObserver("veltConnectionStatus", {}, [&](const auto& change) {
        if (change.newValue == plat::Value(2)) {
            producer->set("networkTrust", 2);
        }
    });
    producer->set("veltConnectionStatus", 2);
    advance(10ms);
    EXPECT_EQ(buffered.networkTrust(), 0u);  // still held back
    ASSERT_TRUE(buffered.flushDeadline());
    // The reported deadline is the batch limit, 100 ms after the reaction at 10 ms, which gives
    // 110. The batch still flushes at 20 ms, after 10 ms of quiet.
    EXPECT_EQ(seen.msSinceStart(*buffered.flushDeadline()), 110);
    advance(10ms);
    EXPECT_EQ(seen.events,
              (std::vector<std::string>{"WILL", "will veltConnectionStatus",
                                        "did veltConnectionStatus 0->2", "DID", "WILL",
                                        "will networkTrust", "did networkTrust 0->2", "DID"}));
    EXPECT_EQ(seen.msSinceStart(seen.didTimes[1]), 20);
}

TEST_F(ClientStatus, DestroyingTheBufferCancelsItsFlushAndEndsObservation) {
    int notifications = 0;
    // A null sender matches every poster, so any DID from any source would be counted.
    auto token = center.addObserver(kClientStatusDidUpdateNotification, nullptr,
                                    [&](const auto&) { ++notifications; });
    {
        QLKBufferedClientStatus buffered(producer, center);
        // This change is pending when the buffer goes out of scope; neither it nor the later
        // change at 234 may produce a DID.
        producer->set("veltConnectionStatus", 1);
    }
    advance(200ms);
    producer->set("veltConnectionStatus", 2);
    advance(200ms);
    EXPECT_EQ(notifications, 0);
}

TEST_F(ClientStatus, SimulatorOverridesValuesAndResetRestoresTheProducers) {
    QLKSimulatedClientStatus simulated(producer, center);
    Recorder seen(simulated, *clock, center, {"networkTrust", "isNetworkTrusted", "networkName"});
    // The arguments are the value, then the key. A true result means the key is a status key;
    // overriding also announces the derived isNetworkTrusted.
    ASSERT_TRUE(simulated.setValueForKey(2, "networkTrust"));
    EXPECT_EQ(seen.events,
              (std::vector<std::string>{"WILL", "will networkTrust", "will isNetworkTrusted",
                                        "did isNetworkTrusted false->true", "did networkTrust 0->2",
                                        "DID"}));
    EXPECT_TRUE(simulated.isNetworkTrusted());
    // The override lives only in the simulator; the producer still has trust 0.
    EXPECT_FALSE(producer->isNetworkTrusted());
    EXPECT_FALSE(simulated.setValueForKey(1, "noSuchKey"));

    // The producer's change of an overridden key (and of what derives from it) is not passed on;
    // its other changes and its batches are.
    seen.events.clear();
    center.post(kClientStatusWillUpdateNotification, producer.get());
    producer->set("networkTrust", 1);
    producer->set("networkName", "Office");
    center.post(kClientStatusDidUpdateNotification, producer.get());
    // The overridden networkTrust, and isNetworkTrusted with it, are held back; networkName and
    // the batch notifications pass through.
    EXPECT_EQ(seen.events,
              (std::vector<std::string>{"WILL", "will networkName",
                                        "did networkName \"Home\"->\"Office\"", "DID"}));
    EXPECT_EQ(simulated.networkTrust(), 2u);

    ASSERT_TRUE(simulated.setValueForKey("Simulated", "networkName"));
    seen.events.clear();
    // Each restored key is expected to come in its own WILL and DID batch, networkName first.
    // isNetworkTrusted reads true->true because the producer's trust of 1 is nonzero too.
    simulated.reset();
    EXPECT_TRUE(simulated.overriddenValues().empty());
    EXPECT_EQ(simulated.networkTrust(), 1u);
    EXPECT_EQ(simulated.networkName(), "Office");
    EXPECT_EQ(seen.events,
              (std::vector<std::string>{
                  "WILL", "will networkName", "did networkName \"Simulated\"->\"Office\"", "DID",
                  "WILL", "will networkTrust", "will isNetworkTrusted",
                  "did isNetworkTrusted true->true", "did networkTrust 2->1", "DID"}));
}

}  // namespace
}  // namespace velt
