#pragma once
// What a test process of the framework against the service emulator sets up once: a temporary
// home for the framework's folders and user defaults, and the emulator seeded from seed.json, with
// the service address and CA pointed at it. Both are fixed at their first use in the process. And
// the seeded user's sign-in through the framework.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "fixture/main_loop.h"
#include "fixture/service_emulator.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "testsupport/private_keyring.h"
#include "testsupport/temp_dir.h"

namespace velt {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct EmulatorWorld {
    testsupport::TempDir home;
    std::unique_ptr<fixture::ServiceEmulator> emulator;
    explicit EmulatorWorld(const std::string& prefix) : home(prefix) {
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        emulator = std::make_unique<fixture::ServiceEmulator>(readFile(QUILLON_EMULATOR_SEED));
        ::setenv("VELT_SERVICE_ROOT", emulator->rootURL().c_str(), 1);
        ::setenv("VELT_CA_FILE", emulator->caFile().c_str(), 1);
    }
};

// The framework's texts carry the brand name, as the application's start-up sets it first.
inline void setFrameworkBrand(const std::string& brand) {
    QLKDeviceCredentials::setBrandName(brand);
    QLKAPIManager::sharedManager().setBrandName(brand);
}

// Each test starts signed out: an empty private keyring, no credentials, no scripted answers
// (call it inside ASSERT_NO_FATAL_FAILURE).
inline void startSignedOut(EmulatorWorld& world) {
    ASSERT_TRUE(testsupport::PrivateKeyring::shared().ready());
    ASSERT_TRUE(testsupport::PrivateKeyring::shared().wipe());
    QLKDeviceCredentials::credentials().clear();
    QLKDeviceCredentials::credentials().synchronize();
    world.emulator->server().clearScripts();
}

// ... and leaves nothing signed in or scripted for the next.
inline void endSignedOut(EmulatorWorld& world) {
    QLKDeviceCredentials::credentials().clear();
    QLKDeviceCredentials::credentials().synchronize();
    world.emulator->server().clearScripts();
}

// The user seed.json holds.
inline constexpr const char* kSeededUser = "user@quillon.example";
inline constexpr const char* kSeededPassword = "correct horse";

// Signs the seeded user in through the framework on the main loop and keeps the credentials the
// service gave; fails the test otherwise (call it inside ASSERT_NO_FATAL_FAILURE).
inline void signInSeededUser() {
    bool done = false;
    std::optional<plat::Error> error;
    QLKAPIManager::sharedManager().loginWithEmail(kSeededUser, kSeededPassword, [&](auto, auto e) {
        error = std::move(e);
        done = true;
    });
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return done; }, std::chrono::seconds(30)));
    ASSERT_EQ(error, std::nullopt);
    auto& credentials = QLKDeviceCredentials::credentials();
    credentials.synchronize();
    ASSERT_TRUE(credentials.hasCredentials());
}

}  // namespace velt
