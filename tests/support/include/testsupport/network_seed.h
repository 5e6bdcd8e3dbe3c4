#pragma once
// A primary network written into a test's own configuration-store folder, as the state feeder and
// the Wi-Fi simulation would write it, and NetworkProfile snapshots of it. Header-only; users link
// the store and the Wi-Fi simulation (plat_dynamic_store, plat_netstate) and the profile
// (netstate).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "plat/dynamic_store.h"
#include "plat/value.h"
#include "plat/wifi.h"
#include "testsupport/store_folder.h"
#include "velt/NetworkProfile.h"

namespace testsupport {

struct NetworkSeed {
    std::string ifname = "en1";
    std::optional<std::string> router = "192.168.1.1";  // nullopt: no default route
    std::string hardware = "Ethernet";
    std::string type = "Ethernet";
    std::string subType;
    // A Wi-Fi interface of that name (listed by the simulation); nullopt: none.
    std::optional<std::string> wifiInterface;
    // Its association; nullopt: not associated (no SSID).
    std::optional<plat::WiFiAssociation> association;
};

class SeededNetwork {
  public:
    explicit SeededNetwork(const StoreFolder& folder)
        : folder_(folder), store_("seed", {}, folder.options()), sim_(store_) {}

    // Writes the network; only entities that differ change (so watchers hear of real changes).
    bool seed(const NetworkSeed& seed) {
        const std::string service = "SVC-" + seed.ifname;
        bool ok = true;
        if (seed.router) {
            ok &= store_.setValue(
                "State:/Network/Global/IPv4",
                plat::Value(plat::Value::Dict{{"PrimaryInterface", plat::Value(seed.ifname)},
                                              {"PrimaryService", plat::Value(service)},
                                              {"Router", plat::Value(*seed.router)}}));
        } else if (store_.copyValue("State:/Network/Global/IPv4")) {
            ok &= store_.removeValue("State:/Network/Global/IPv4");
        }
        plat::Value::Dict entity{{"Hardware", plat::Value(seed.hardware)},
                                 {"Type", plat::Value(seed.type)}};
        if (!seed.subType.empty())
            entity["SubType"] = plat::Value(seed.subType);
        ok &= store_.setValue("Setup:/Network/Service/" + service + "/Interface",
                              plat::Value(entity));
        if (seed.wifiInterface) {
            ok &= sim_.setInterfaceNames({*seed.wifiInterface});
            ok &= seed.association ? sim_.associate(*seed.wifiInterface, *seed.association)
                                   : sim_.disassociate(*seed.wifiInterface);
        } else {
            ok &= sim_.setInterfaceNames({});
        }
        return ok;
    }

    // What a profile reads: this folder, and `now` as its wall clock when given.
    velt::NetworkProfile::Environment environment() const {
        velt::NetworkProfile::Environment environment;
        environment.storeOptions = folder_.options();
        environment.now = now;
        return environment;
    }
    std::shared_ptr<velt::NetworkProfile> profile() const {
        return velt::NetworkProfile::currentProfile(environment());
    }

    plat::DynamicStore& store() { return store_; }
    plat::WiFiSimulator& sim() { return sim_; }
    std::function<double()> now;

  private:
    const StoreFolder& folder_;
    plat::DynamicStore store_;
    plat::WiFiSimulator sim_;
};

}  // namespace testsupport
