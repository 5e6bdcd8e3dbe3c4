#pragma once
// SCNetworkInterface: one network interface of the kernel (rtnetlink), as the network
// preferences know it. A value: copies share the one interface reference. Every operation answers
// the platform call's result unchanged and logs nothing.

#include <optional>
#include <string>
#include <vector>

#include "plat/dynamic_store.h"
#include "plat/network_preferences.h"

namespace velt {

class SCNetworkInterface {
  public:
    // One wrapper per interface of the calling thread's network namespace (loopback aside), in
    // the kernel's order; empty when the kernel cannot be read.
    static std::vector<SCNetworkInterface> allInterfaces();
    // The wrappers of allInterfaces() whose BSD name is `name`.
    static std::vector<SCNetworkInterface> interfacesWithBSDName(const std::string& name);
    // The interface the kernel has under that name, or none.
    static std::optional<SCNetworkInterface> interfaceWithBSDName(const std::string& name);

    explicit SCNetworkInterface(plat::NetworkInterfaceRef interfaceRef)
        : interfaceRef_(std::move(interfaceRef)) {}

    const plat::NetworkInterfaceRef& interfaceRef() const { return interfaceRef_; }
    std::string bsdName() const;
    // Brings the configuration store's state of the network up to date from the kernel now (needs
    // root); false when the interface is gone or the store refuses. `store` chooses the store
    // (tests).
    bool forceConfigurationRefresh(const plat::DynamicStoreOptions& store = {}) const;

  private:
    plat::NetworkInterfaceRef interfaceRef_;
};

}  // namespace velt
