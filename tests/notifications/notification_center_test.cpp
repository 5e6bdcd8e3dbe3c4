/*
 * Tests the notification center, which calls observers synchronously during post, filtered by
 * notification name and optionally by sender. Each test registers handlers with addObserver, which
 * returns a token whose lifetime bounds the observation, then posts and checks a log or counter.
 * The cases cover delivery order and filtering, posts made from inside a handler, observers added
 * or removed mid-delivery, ending an observation through the token, tokens outliving their center,
 * and use from several threads at once.
 */
#include "plat/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using plat::Notification;
using plat::NotificationCenter;

namespace {

TEST(NotificationCenter, DeliversSynchronouslyInOrderToObserversOfTheNameAndSender) {
    NotificationCenter center;
    int senderA = 0, senderB = 0;
    std::vector<std::string> log;
    // A null sender matches posts from any sender; onlyA matches only posts whose object is
    // &senderA.
    auto any = center.addObserver("Changed", nullptr, [&](const Notification& n) {
        log.push_back("any:" + std::string(n.object == &senderA ? "A" : "B"));
    });
    auto onlyA = center.addObserver("Changed", &senderA, [&](const Notification& n) {
        log.push_back("onlyA");
        auto key = n.userInfo.find("key");
        ASSERT_NE(key, n.userInfo.end());
        EXPECT_EQ(key->second, plat::Value("value"));
    });
    auto other =
        center.addObserver("Other", nullptr, [&](const Notification&) { log.push_back("other"); });

    center.post("Changed", &senderA, plat::Value::Dict{{"key", plat::Value("value")}});
    EXPECT_EQ(log, (std::vector<std::string>{"any:A", "onlyA"}));
    log.clear();
    // The same name from senderB reaches only the any-sender observer.
    center.post("Changed", &senderB, plat::Value::Dict{{"key", plat::Value("value")}});
    EXPECT_EQ(log, (std::vector<std::string>{"any:B"}));
    log.clear();
    center.post(Notification{"Other", nullptr, {}});
    // A name nobody observes is posted with no effect, so the log holds only "other".
    center.post("Unobserved");
    EXPECT_EQ(log, (std::vector<std::string>{"other"}));
}

TEST(NotificationCenter, AnObserverMayPostDuringDeliveryAndThatPostIsDeliveredFirst) {
    NotificationCenter center;
    std::vector<std::string> log;
    auto first = center.addObserver("Outer", nullptr, [&](const Notification&) {
        log.push_back("outer 1");
        // The nested post is delivered in full before this handler resumes, which puts "inner"
        // between the two outer entries.
        center.post("Inner");
        log.push_back("outer 1 done");
    });
    auto second = center.addObserver("Outer", nullptr,
                                     [&](const Notification&) { log.push_back("outer 2"); });
    auto inner =
        center.addObserver("Inner", nullptr, [&](const Notification&) { log.push_back("inner"); });
    center.post("Outer");
    EXPECT_EQ(log, (std::vector<std::string>{"outer 1", "inner", "outer 1 done", "outer 2"}));
}

TEST(NotificationCenter, ObserversRemovedDuringDeliveryAreNotCalledAndAddedOnesWaitForTheNextPost) {
    NotificationCenter center;
    std::vector<std::string> log;
    NotificationCenter::Token victim;
    NotificationCenter::Token self;
    NotificationCenter::Token late;
    auto remover = center.addObserver("N", nullptr, [&](const Notification&) {
        log.push_back("remover");
        // The victim was registered after this handler, so it is not called later in this same
        // post.
        victim.reset();
        // The guard adds late only once; without it the second post would add another observer
        // that waits for a third post.
        if (!late) {
            late = center.addObserver("N", nullptr,
                                      [&](const Notification&) { log.push_back("late"); });
        }
    });
    self = center.addObserver("N", nullptr, [&](const Notification&) {
        log.push_back("self");
        self.reset();  // ends its own observation while being called
    });
    victim =
        center.addObserver("N", nullptr, [&](const Notification&) { log.push_back("victim"); });
    center.post("N");
    // self removed itself during the first post, so it is absent from the second; late, added
    // mid-delivery, first runs there.
    EXPECT_EQ(log, (std::vector<std::string>{"remover", "self"}));
    log.clear();
    center.post("N");
    EXPECT_EQ(log, (std::vector<std::string>{"remover", "late"}));
}

TEST(NotificationCenter, ObservationEndsWhenTheTokenIsDestroyedResetOrAssignedOver) {
    NotificationCenter center;
    int calls = 0;
    auto handler = [&](const Notification&) { ++calls; };
    {
        auto scoped = center.addObserver("N", nullptr, handler);
        center.post("N");
    }
    center.post("N");
    EXPECT_EQ(calls, 1);

    auto token = center.addObserver("N", nullptr, handler);
    // The move hands the one observation to moved and leaves token empty.
    auto moved = std::move(token);
    center.post("N");
    EXPECT_EQ(calls, 2);  // the move kept one observation, not two
    // Assigning a new token ends the "N" observation; moved now observes "Other".
    moved = center.addObserver("Other", nullptr, handler);  // the old observation ends
    center.post("N");
    EXPECT_EQ(calls, 2);
    moved.reset();
    EXPECT_FALSE(moved);
    // After reset the "Other" observation is gone as well, so calls stays 2.
    center.post("Other");
    EXPECT_EQ(calls, 2);
}

TEST(NotificationCenter, TokensMayOutliveTheirCentre) {
    NotificationCenter::Token token;
    {
        NotificationCenter center;
        token = center.addObserver("N", nullptr, [](const Notification&) {});
    }
    // Reset runs after the center is destroyed and must still leave the token empty.
    token.reset();
    EXPECT_FALSE(token);
}

// Ending an observation on one thread while another thread is delivering to it must not return
// before that delivery ends: the observer may be destroyed right after.
TEST(NotificationCenter, ResetWaitsForADeliveryInProgressOnAnotherThread) {
    NotificationCenter center;
    std::atomic<bool> entered{false};
    std::atomic<bool> resetting{false};
    std::atomic<bool> handlerDone{false};
    // The handler spins until the reset starts, then yields a while more, so a reset that did not
    // wait would return while handlerDone is still false.
    auto token = center.addObserver("N", nullptr, [&](const Notification&) {
        entered = true;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The 10-second limits bound the wait if the other side never arrives.
        while (!resetting && std::chrono::steady_clock::now() < end) {
            std::this_thread::yield();
        }
        for (int i = 0; i < 1000; ++i) {
            std::this_thread::yield();
        }
        handlerDone = true;
    });
    std::thread poster([&] { center.post("N"); });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!entered && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(entered);
    resetting = true;
    token.reset();
    // Holds only if reset returned after the handler finished.
    EXPECT_TRUE(handlerDone);
    poster.join();
}

TEST(NotificationCenter, ConcurrentRegistrationAndPostingLoseNothing) {
    NotificationCenter center;
    std::atomic<int> delivered{0};
    auto base = center.addObserver("N", nullptr, [&](const Notification&) { ++delivered; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // Each temporary observer ends at the end of its iteration, while the base
                // observer must see every post.
                auto temp = center.addObserver("N", nullptr, [](const Notification&) {});
                center.post("N");
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 4 threads each posting 500 times give 2000 deliveries to the base observer.
    EXPECT_EQ(delivered, 2000);
}

TEST(NotificationCenter, DefaultCenterIsOneProcessWideInstance) {
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
    int calls = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(
        "kSCDynamicStoreKeysChangedNotification", nullptr, [&](const Notification&) { ++calls; });
    NotificationCenter::defaultCenter().post("kSCDynamicStoreKeysChangedNotification");
    EXPECT_EQ(calls, 1);
}

}  // namespace
