#pragma once
// What the preferences tests share when the seeded user is signed in to the service emulator: the
// token source the application delegate is to the synced preferences, and the region menu built
// from the service's answer.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKSyncedPrefsManager.h"
#include "qlnkit/QLKTransporterManager.h"
#include "uitest/widgets.h"

namespace velt::ui {

// The signed-in device's token, as the application delegate answers it.
class TokenSource final : public QLKSyncedPrefsManagerDelegate {
  public:
    std::optional<std::string> authTokenForDevice(const std::string& deviceID) override {
        auto& credentials = QLKDeviceCredentials::credentials();
        return credentials.deviceID() == deviceID ? credentials.authToken() : std::nullopt;
    }
};

// The data store and the region manager over it, as the application makes them.
struct RegionWorld {
    RegionWorld(plat::UserDefaults& defaults, plat::NotificationCenter& center)
        : store(QLKCoreDataManager::Dependencies{&defaults, nullptr, nullptr,
                                                 &QLKDeviceCredentials::credentials()}),
          transporter(QLKTransporterManager::initWithCoreDataManager(&store, center)) {
        store.setTransporterManager(transporter);
    }
    ~RegionWorld() {
        // The store's refreshes end before it goes.
        uitest::serveBothLoopsUntil([&] { return !store.isUpdatingDevice(); });
    }
    QLKCoreDataManager store;
    std::shared_ptr<QLKTransporterManager> transporter;
};

// Refreshes the device from the service until the transporter manager has built its menu; fails
// the test otherwise (call it inside ASSERT_NO_FATAL_FAILURE).
inline void loadRegionMenu(QLKCoreDataManager& store, const QLKTransporterManager& transporter) {
    bool refreshed = false;
    store.updateDeviceWithCompletionBlock([&](std::optional<plat::Error>) { refreshed = true; });
    ASSERT_TRUE(uitest::serveBothLoopsUntil([&] { return refreshed; }));
    ASSERT_TRUE(
        uitest::serveBothLoopsUntil([&] { return transporter.transporterMenu() != nullptr; }));
}

}  // namespace velt::ui
