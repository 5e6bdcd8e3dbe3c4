// The state feeder's writes for a given kernel state, in a store folder of the test's own (no
// kernel needed): the order in which they land, as a watcher of the folder sees them.

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plat/dynamic_store.h"
#include "plat/network_state_feeder.h"
#include "plat/unique_fd.h"
#include "testsupport/store_folder.h"

namespace {

plat::KernelNetworkState networkWith(const std::string& primary, const std::string& gateway) {
    plat::KernelNetworkState state;
    state.links = {{1, "lo", ARPHRD_LOOPBACK, IFF_LOOPBACK | IFF_UP},
                   {2, "v0", ARPHRD_ETHER, IFF_UP},
                   {3, "v2", ARPHRD_ETHER, IFF_UP}};
    state.ipv4Addresses = {{2, "10.77.1.2", 24}, {3, "10.99.0.2", 24}};
    state.defaultRoutes = {{primary == "v0" ? 2 : 3, gateway, 0}};
    return state;
}

// The keys written (renamed into place) or removed in the folder, in the order they landed.
std::vector<std::string> landed(int fd) {
    std::vector<std::string> keys;
    alignas(inotify_event) char buffer[16384];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        for (char* p = buffer; p < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            if (event->len) {
                if (auto key = plat::DynamicStore::keyForFileName(event->name))
                    keys.push_back(*key);
            }
            p += sizeof(inotify_event) + event->len;
        }
    }
    return keys;
}

TEST(NetworkStateFeeder, PrimaryEntityLandsAfterTheEntitiesItNames) {
    testsupport::StoreFolder folder;
    plat::DynamicStore store("feeder", {}, folder.options());
    plat::NetworkStateFeeder feeder(store, [](const std::string&) { return false; });
    feeder.apply(networkWith("v0", "10.77.1.1"));

    plat::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), folder.path().c_str(),
                                  IN_CREATE | IN_MOVED_TO | IN_DELETE),
              0);

    // The primary network moves to v2, whose address is new in the same refresh.
    auto state = networkWith("v2", "10.99.0.1");
    state.ipv4Addresses = {{2, "10.77.1.2", 24}, {3, "10.99.0.3", 24}};
    const auto changed = feeder.apply(state);
    const auto keys = landed(watch.get());
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.back(), "State:/Network/Global/IPv4");
    EXPECT_NE(std::find(keys.begin(), keys.end(), "State:/Network/Interface/v2/IPv4"), keys.end());
    EXPECT_EQ(changed.back(), "State:/Network/Global/IPv4");

    // Without a default route the primary entity goes first.
    state.defaultRoutes.clear();
    state.ipv4Addresses = {{2, "10.77.1.2", 24}};
    feeder.apply(state);
    const auto removed = landed(watch.get());
    ASSERT_GE(removed.size(), 2u);
    EXPECT_EQ(removed.front(), "State:/Network/Global/IPv4");
    EXPECT_FALSE(store.copyValue("State:/Network/Global/IPv4"));
    EXPECT_FALSE(store.copyValue("State:/Network/Interface/v2/IPv4"));
}

}  // namespace
