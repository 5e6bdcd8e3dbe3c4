// The shared link: made exactly once whichever of many racing threads asks first, over veltd's
// socket under the root prefix; asking whether it is connected does not make it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine/VeltdManager.h"
#include "plat/paths.h"
#include "plat/run_loop.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "velt/Theme.h"
#include "veltd_manager_test_support.h"

namespace {

using namespace veltd_manager_test;

TEST(VeltdSharedManager, IsMadeOnceUnderARaceAndIsConnectedDoesNotMakeIt) {
    plat::RunLoop::main();
    testsupport::TempDir root{"quillon-shared-link"};
    // Moves the system paths under the temporary root, so the socket that sharedManager connects
    // to resolves inside this test's directory.
    plat::Paths::setRoot(root.path());
    const std::string socket = plat::Paths::system(velt::Theme::socketAddress());
    std::filesystem::create_directories(std::filesystem::path(socket).parent_path());
    auto daemon = std::make_shared<RecordingDaemon>();
    DaemonServer server(socket, daemon);

    // Asked before sharedManager is ever called, isConnected reports false, and the empty call
    // list shows that asking did not make the link.
    EXPECT_FALSE(velt::VeltdManager::isConnected());
    EXPECT_TRUE(daemon->calls().empty());

    // The countdown works as a barrier: each thread decrements it and then spins until all 16 have
    // arrived, so the calls to sharedManager overlap as closely as the scheduler allows.
    constexpr int kThreads = 16;
    std::atomic<int> waiting{kThreads};
    std::vector<velt::VeltdManager*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Every thread asks at the same moment.
            --waiting;
            while (waiting.load() > 0) {
                std::this_thread::yield();
            }
            seen[i] = &velt::VeltdManager::sharedManager();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (auto* manager : seen) {
        EXPECT_EQ(manager, seen.front());
    }
    EXPECT_TRUE(velt::VeltdManager::isConnected());
    ASSERT_TRUE(testsupport::waitFor([&] { return daemon->calls().size() >= 3; }));
    // A single setLoggingUid shows the link was made once. It carries the process's real uid, not
    // a test setting.
    EXPECT_EQ(daemon->count("setLoggingUid"), 1u);
    EXPECT_EQ(daemon->calls().at(0), "setLoggingUid " + std::to_string(::getuid()));
    EXPECT_EQ(daemon->calls().at(2), "setAgentDefaults object");
    // Clears the root again so later code resolves system paths without the temporary prefix.
    plat::Paths::setRoot(std::nullopt);
}

}  // namespace
