// velt-scstored: keeps the configuration store's State:/Network keys in step with the kernel, and
// applies the set-up entities of the network services to the system (plat::SetupApplier: DNS to
// the resolver, IPv6 to the interfaces, proxies to the global proxy state and the console user's
// desktop), undoing them when they go.
//
//   velt-scstored          refresh and apply now, then on every rtnetlink link/address/route
//                          change, whenever the Wi-Fi simulation's interface list changes and
//                          whenever a set-up entity changes; every 5 s, delete temporary values
//                          whose owner process has ended. Runs until SIGTERM or SIGINT.
//   velt-scstored --once   refresh once and exit (0 on success).
//
// Runs as root (the store is writable only by root) in the network namespace whose state it
// publishes. The store folder honours VELT_ROOT.

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "plat/dynamic_store.h"
#include "plat/network_state_feeder.h"
#include "plat/run_loop.h"
#include "plat/setup_applier.h"
#include "plat/system_log.h"
#include "plat/unique_fd.h"
#include "plat/wifi.h"

namespace {

void logLine(const std::string& text) {
    std::fprintf(stderr, "velt-scstored: %s\n", text.c_str());
}

// What the applier could not apply also goes to the system log, at error level.
void report(bool error, const std::string& text) {
    logLine(text);
    if (error) {
        plat::SystemLog::Handle("com.orvale.velt.scstore", "velt").log(plat::LogType::Error, text);
    }
}

bool refresh(plat::NetworkStateFeeder& feeder) {
    std::string error;
    auto changed = feeder.refresh(&error);
    if (!changed) {
        logLine("cannot read the kernel's network state: " + error);
        return false;
    }
    for (const auto& key : *changed)
        logLine("updated " + key);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    plat::RunLoop& loop = plat::RunLoop::main();
    bool once = argc > 1 && std::strcmp(argv[1], "--once") == 0;
    if (argc > 1 && !once) {
        std::fprintf(stderr, "usage: velt-scstored [--once]\n");
        return 2;
    }
    if (geteuid() != 0)
        logLine("not running as root: the store will refuse every write");

    plat::NetworkStateFeeder* feederPointer = nullptr;
    plat::SetupApplier* applierPointer = nullptr;
    plat::DynamicStore store(
        "velt-scstored",
        [&](plat::DynamicStore&, const std::vector<std::string>& keys) {
            const bool wifi =
                std::find(keys.begin(), keys.end(), plat::wifiInterfacesKey()) != keys.end();
            if (feederPointer && wifi)
                refresh(*feederPointer);
            if (applierPointer)
                applierPointer->update();
        },
        plat::DynamicStoreOptions{std::nullopt,
                                  [](const std::string& message) { logLine(message); }});
    plat::NetworkStateFeeder feeder(store);
    feederPointer = &feeder;

    if (once)
        return refresh(feeder) ? 0 : 1;

    // Subscribe before the first dump so that no change falls between the two.
    plat::KernelChangeMonitor monitor;
    if (!monitor.isOpen()) {
        logLine(std::string("cannot subscribe to rtnetlink: ") + std::strerror(errno));
        return 1;
    }
    refresh(feeder);
    auto runner = plat::systemToolRunner();
    plat::SetupApplier::Options applierOptions;
    applierOptions.resolver = plat::makeSystemResolverBackend(runner);
    applierOptions.desktop = plat::makeGnomeDesktopProxies(
        store, runner, [](const std::string& text) { logLine(text); });
    applierOptions.report = report;
    plat::SetupApplier applier(store, std::move(applierOptions));
    applierPointer = &applier;
    applier.update();

    auto kernelSource = loop.addFd(monitor.descriptor(), plat::kReadable, [&](std::uint32_t) {
        if (monitor.drain()) {
            refresh(feeder);
            applier.update();
        }
    });

    store.setNotificationKeys({plat::wifiInterfacesKey()}, plat::SetupApplier::watchedPatterns());
    auto storeSource = store.createRunLoopSource();
    storeSource->schedule(loop);

    auto reaper = loop.addTimer(plat::seconds(5.0), plat::seconds(5.0), [&](plat::Timer&) {
        for (const auto& key : store.reapStaleTemporaryValues())
            logLine("reaped " + key);
    });

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    plat::UniqueFd signalFd(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signalFd) {
        logLine(std::string("signalfd: ") + std::strerror(errno));
        return 1;
    }
    auto signalSource =
        loop.addFd(signalFd.get(), plat::kReadable, [&](std::uint32_t) { loop.stop(); });
    logLine("running");
    loop.run();
    signalSource.reset();
    return 0;
}
