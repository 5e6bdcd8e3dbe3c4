#pragma once
// SCNetworkService: one network service of the network preferences (a named, enabled or disabled
// configuration of one interface). A value: copies share the one service reference, which keeps
// its preferences handle alive. Changes take effect in the handle; commit() and apply() of the
// handle write and apply them. Every operation answers the platform call's result unchanged and
// logs nothing.
//
// The class operations take a preferences wrapper or none; with none they open a handle named
// "SCNetworkService" on the system's network preferences.

#include <optional>
#include <string>
#include <vector>

#include "plat/network_preferences.h"
#include "velt/SCNetworkInterface.h"
#include "velt/SCPreferences.h"

namespace velt {

class SCNetworkService {
  public:
    // Every service of the preferences, in their order; empty without a handle.
    static std::vector<SCNetworkService> allServicesWithPreferences(
        const std::optional<SCPreferences>& preferences);
    static std::optional<SCNetworkService> serviceWithServiceID(
        const std::string& serviceID, const std::optional<SCPreferences>& preferences);
    // A new service for the interface, in no set yet. Without a preferences wrapper it opens an
    // administrator handle named "SCNetworkService" (SCPreferences::adminPreferencesWithName);
    // none when that is not granted.
    static std::optional<SCNetworkService> createWithInterface(
        const SCNetworkInterface& interface, const std::optional<SCPreferences>& preferences);

    explicit SCNetworkService(plat::NetworkServiceRef serviceRef)
        : serviceRef_(std::move(serviceRef)) {}

    const plat::NetworkServiceRef& serviceRef() const { return serviceRef_; }

    // The entities a new service of its interface has (IPv4 by DHCP, IPv6 automatic).
    bool establishDefaultConfiguration();
    std::string serviceID() const { return serviceRef_.id; }
    std::optional<std::string> name() const;
    bool setName(const std::string& name);
    bool enabled() const;
    bool setEnabled(bool enabled);
    // The service's interface as the kernel has it now, or none (gone, or the service removed).
    std::optional<SCNetworkInterface> interface() const;
    // Removes the service from the preferences and from every set.
    bool remove();

  private:
    plat::NetworkServiceRef serviceRef_;
};

}  // namespace velt
