// The hourly revocation-list refresh on the main loop's manual clock: made by the first device
// refresh (and fired then), every 3600 s afterwards, kept by later refreshes, made again after the
// agent dropped it at sign-out.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "emulator_world.h"
#include "plat/clock.h"
#include "plat/run_loop.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "testsupport/private_keyring.h"

namespace velt {
namespace {

// Serves the main loop until `done` holds or `limit` passes in real time. On a manual clock a
// loop's own waits never end, so it is polled without waiting.
bool pumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        plat::RunLoop::main().runOnce(plat::kDefaultRunLoopMode, std::chrono::milliseconds(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

TEST(RevocationListTimer, FiresAtCreationAndThenHourly) {
    // Before any timer exists on the main loop.
    auto clock = std::make_shared<plat::ManualClock>();
    plat::RunLoop::main().setClock(clock);
    EmulatorWorld world("quillon-crltimer");
    ASSERT_TRUE(testsupport::PrivateKeyring::shared().ready());
    ASSERT_TRUE(testsupport::PrivateKeyring::shared().wipe());
    QLKDeviceCredentials::setBrandName("Quillon");
    QLKAPIManager::sharedManager().setBrandName("Quillon");

    const auto listRequests = [&] {
        std::size_t n = 0;
        for (const auto& request : world.emulator->server().requests()) {
            n += request.path.rfind("/crl/", 0) == 0;
        }
        return n;
    };
    // Serves the main loop until `count` list downloads were answered and handled.
    const auto settle = [&](std::size_t count) {
        return pumpUntil([&] { return listRequests() >= count; }) &&
               !pumpUntil([&] { return listRequests() > count; }, std::chrono::milliseconds(300));
    };

    bool signedIn = false;
    QLKAPIManager::sharedManager().loginWithEmail("user@quillon.example", "correct horse",
                                                  [&](auto, auto error) {
                                                      EXPECT_EQ(error, std::nullopt);
                                                      signedIn = true;
                                                  });
    ASSERT_TRUE(pumpUntil([&] { return signedIn; }));
    QLKDeviceCredentials::credentials().synchronize();

    QLKCoreDataManager manager;
    const auto update = [&] {
        bool done = false;
        manager.updateDeviceWithCompletionBlock([&](auto error) {
            EXPECT_EQ(error, std::nullopt);
            done = true;
        });
        return pumpUntil([&] { return done; }, std::chrono::seconds(60));
    };
    // The first refresh fires the new timer before any certificate exists; each new certificate
    // then fetches its own two lists: three networks, six downloads.
    ASSERT_TRUE(update());
    ASSERT_NE(manager.crlTimer(), nullptr);
    EXPECT_TRUE(settle(6));
    EXPECT_EQ(listRequests(), 6u);

    clock->advance(plat::seconds(3599));
    EXPECT_TRUE(settle(6));
    EXPECT_EQ(listRequests(), 6u);
    clock->advance(plat::seconds(1));
    EXPECT_TRUE(settle(12));
    EXPECT_EQ(listRequests(), 12u);

    // A later refresh keeps the running timer and fetches nothing itself.
    ASSERT_TRUE(update());
    EXPECT_TRUE(settle(12));
    EXPECT_EQ(listRequests(), 12u);
    clock->advance(plat::seconds(3600));
    EXPECT_TRUE(settle(18));

    // Dropped (as the agent does at sign-out), it is made and fired again by the next refresh.
    manager.setCrlTimer(nullptr);
    ASSERT_TRUE(update());
    EXPECT_TRUE(settle(24));
    EXPECT_EQ(listRequests(), 24u);
    ASSERT_EQ(manager.deleteDevice(), std::nullopt);
}

}  // namespace
}  // namespace velt
