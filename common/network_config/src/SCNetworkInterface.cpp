/*
 * Wraps the platform's interface references. allInterfaces wraps each reference the platform
 * lists, and interfacesWithBSDName filters that full list by name, keeping its order.
 * interfaceWithBSDName asks the platform for the one name directly instead of listing, and wraps
 * only a non-null result.
 */
#include "velt/SCNetworkInterface.h"

namespace velt {

std::vector<SCNetworkInterface> SCNetworkInterface::allInterfaces() {
    std::vector<SCNetworkInterface> interfaces;
    for (auto& interface : plat::copyAllNetworkInterfaces())
        interfaces.emplace_back(std::move(interface));
    return interfaces;
}

std::vector<SCNetworkInterface> SCNetworkInterface::interfacesWithBSDName(const std::string& name) {
    std::vector<SCNetworkInterface> matching;
    for (auto& interface : allInterfaces()) {
        // Every match is kept, so more than one wrapper can come back for one name.
        if (interface.bsdName() == name)
            matching.push_back(std::move(interface));
    }
    return matching;
}

std::optional<SCNetworkInterface> SCNetworkInterface::interfaceWithBSDName(
    const std::string& name) {
    auto interface = plat::createNetworkInterface(name);
    if (!interface)
        return std::nullopt;
    return SCNetworkInterface(std::move(interface));
}

std::string SCNetworkInterface::bsdName() const {
    // Dereferences the reference, so the wrapper must hold a non-null one.
    return interfaceRef_->bsdName;
}

bool SCNetworkInterface::forceConfigurationRefresh(const plat::DynamicStoreOptions& store) const {
    return plat::forceNetworkInterfaceConfigurationRefresh(*interfaceRef_, store);
}

}  // namespace velt
