#pragma once
// What the interface's benches share to run the status popover in a bench process: serving Qt's
// loop (which drives the platform's through the application's EngineLoop), a client status with
// no values of its own for the bench's overrides, popover services the bench never calls, and
// the world of a signed-in popover.
//
// Main thread only. Header-only: the bench links Qt and the status window's library.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plat/notification_center.h"
#include "plat/user_defaults.h"
#include "plat/value.h"
#include "qlnkit/QLKClientStatus.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKTransporterManager.h"
#include "statuswindow/StatusWindowController.h"
#include "velt/DeviceCredentials.h"

namespace bench {

// Serves Qt's loop until `done` holds; false after `limitMs`.
inline bool serveUntil(const std::function<bool()>& done, int limitMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

// Runs Qt's loop for `ms`, sleeping while nothing happens (as the application does).
inline void serveFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A status with no values of its own, under the overrides a bench sets.
class EmptyClientStatus final : public velt::QLKClientStatus {
  public:
    plat::Value valueForKey(std::string_view) const override { return {}; }
};

// The popover's services: nothing a bench calls.
class NoStatusWindowServices final : public velt::StatusWindowServices {
  public:
    void toggleConnection() override {}
    void bringPreferencesToFront() override {}
    void bringPreferencesToFrontWithItem(const std::string&) override {}
    void reportProblem() override {}
    void openURL(const std::string&) override {}
    void signIn(const std::string&, const std::string&, Done) override {}
    void signOut() override {}
    void activateApplication() override {}
    void showAbout() override {}
    void quit() override {}
};

// A signed-in popover's world: defaults in memory, a notification centre of its own, credentials
// with a device, the device store and the region manager, and `source`, a status whose values the
// bench sets (ready, off, on the untrusted Wi-Fi "Bench Wi-Fi"), announced on that centre.
struct PopoverWorld {
    plat::UserDefaults defaults{std::nullopt};
    plat::NotificationCenter center;
    velt::DeviceCredentials credentials{"Bench ID", "Bench Token"};
    velt::QLKCoreDataManager store{{&defaults, nullptr, nullptr, &credentials}};
    std::shared_ptr<velt::QLKTransporterManager> transporter =
        velt::QLKTransporterManager::initWithCoreDataManager(&store, center);
    NoStatusWindowServices services;
    std::shared_ptr<velt::QLKSimulatedClientStatus> source =
        std::make_shared<velt::QLKSimulatedClientStatus>(std::make_shared<EmptyClientStatus>(),
                                                         center);

    PopoverWorld() {
        credentials.setDeviceIDAuthToken("bench-device", "bench-token");
        store.setTransporterManager(transporter);
        for (const auto& [key, value] : std::vector<std::pair<std::string, plat::Value>>{
                 {"isClientStatusReady", plat::Value(true)},
                 {"networkConnectivity", plat::Value(std::int64_t{2})},
                 {"networkKind", plat::Value(std::int64_t{1})},
                 {"networkName", plat::Value("Bench Wi-Fi")},
                 {"networkTrust", plat::Value(std::int64_t{0})},
                 {"veltConnectionStatus", plat::Value(std::int64_t{0})}}) {
            source->setValueForKey(value, key);
        }
    }

    // The popover controller's dependencies over this world (the desktop's appearance).
    velt::StatusWindowController::Dependencies dependencies() {
        velt::StatusWindowController::Dependencies deps;
        deps.coreDataManager = &store;
        deps.transporterManager = transporter;
        deps.services = &services;
        deps.credentials = &credentials;
        deps.defaults = &defaults;
        deps.center = &center;
        return deps;
    }
};

}  // namespace bench
