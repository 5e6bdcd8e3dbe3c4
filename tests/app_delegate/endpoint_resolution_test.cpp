// The endpoint's entries for the packet filter: resolved on a background thread and handed to the
// main loop, within a time limit after which the name itself is handed over.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/EngineBindings.h"
#include "plat/run_loop.h"
#include "testsupport/wait.h"

namespace velt::test {
namespace {

using namespace std::chrono_literals;
using Entries = std::vector<std::string>;

// Runs `body` on a thread of its own with that thread's loop (the program's main loop runs on a
// manual clock).
void onOwnLoop(const std::function<void(plat::RunLoop&)>& body) {
    std::thread([&] { body(plat::RunLoop::current()); }).join();
}

TEST(EndpointTrafficEntries, AddressesStayAsTheyAreAndANameBecomesItsAddresses) {
    EXPECT_EQ(endpointTrafficEntries("192.0.2.7"), Entries{"192.0.2.7"});
    EXPECT_EQ(endpointTrafficEntries("2001:db8::7"), Entries{"2001:db8::7"});
    const auto local = endpointTrafficEntries("localhost");
    EXPECT_TRUE(std::find(local.begin(), local.end(), "127.0.0.1") != local.end() ||
                std::find(local.begin(), local.end(), "::1") != local.end())
        << ::testing::PrintToString(local);
    EXPECT_TRUE(std::find(local.begin(), local.end(), "localhost") == local.end());
}

TEST(ResolveEndpointEntries, AnAnswerInTimeComesOnceOnTheLoopsThreadResolvedOffIt) {
    onOwnLoop([](plat::RunLoop& loop) {
        const auto loopThread = std::this_thread::get_id();
        std::atomic<bool> resolvedOnLoopThread{true};
        std::vector<Entries> answers;
        bool answeredOnLoopThread = false;
        resolveEndpointEntries(
            loop, "vpn.quillon.test",
            [&](const std::string& host) {
                resolvedOnLoopThread = std::this_thread::get_id() == loopThread;
                return host == "vpn.quillon.test" ? Entries{"192.0.2.7", "2001:db8::7"} : Entries{};
            },
            plat::Duration(300ms),
            [&](Entries entries) {
                answeredOnLoopThread = std::this_thread::get_id() == loopThread;
                answers.push_back(std::move(entries));
            });
        EXPECT_TRUE(answers.empty()) << "answered within the call";
        ASSERT_TRUE(testsupport::runUntil(
            loop, [&] { return !answers.empty(); }, 10s));
        EXPECT_EQ(answers[0], (Entries{"192.0.2.7", "2001:db8::7"}));
        EXPECT_FALSE(resolvedOnLoopThread);
        EXPECT_TRUE(answeredOnLoopThread);
        // Past the limit: the time-out does not answer a second time.
        testsupport::runUntil(
            loop, [] { return false; }, 600ms);
        EXPECT_EQ(answers.size(), 1u);
    });
}

TEST(ResolveEndpointEntries, ASlowResolverHoldsNeitherTheLoopNorTheAnswerPastTheLimit) {
    onOwnLoop([](plat::RunLoop& loop) {
        std::promise<void> release;
        auto released = release.get_future().share();
        std::atomic<bool> resolverDone{false};
        std::vector<Entries> answers;
        resolveEndpointEntries(
            loop, "slow.quillon.test",
            [released, &resolverDone](const std::string&) {
                released.wait();
                resolverDone = true;
                return Entries{"192.0.2.9"};
            },
            plat::Duration(300ms), [&](Entries entries) { answers.push_back(std::move(entries)); });

        // The loop serves other work while the resolver hangs.
        bool served = false;
        loop.post([&] { served = true; });
        ASSERT_TRUE(testsupport::runUntil(
            loop, [&] { return served; }, 10s));
        EXPECT_TRUE(answers.empty());

        // At the limit the name itself is the answer.
        ASSERT_TRUE(testsupport::runUntil(
            loop, [&] { return !answers.empty(); }, 10s));
        EXPECT_EQ(answers[0], Entries{"slow.quillon.test"});

        // The late answer is dropped.
        release.set_value();
        ASSERT_TRUE(testsupport::waitFor([&] { return resolverDone.load(); }, 10s));
        testsupport::runUntil(
            loop, [] { return false; }, 300ms);
        EXPECT_EQ(answers.size(), 1u);
    });
}

}  // namespace
}  // namespace velt::test
