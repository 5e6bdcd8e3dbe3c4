#pragma once
// SCNetworkSet: one network set (location) of the network preferences: its services and their
// order. A value: copies share the one set reference, which keeps its preferences handle alive.
// Changes take effect in the handle; commit() and apply() of the handle write and apply them.
// Every operation answers the platform call's result unchanged and logs nothing.

#include <optional>
#include <string>
#include <vector>

#include "plat/network_preferences.h"
#include "velt/SCNetworkInterface.h"
#include "velt/SCNetworkService.h"
#include "velt/SCPreferences.h"

namespace velt {

class SCNetworkSet {
  public:
    // The current set; with no preferences wrapper it opens a handle named "SCNetworkSet" on the
    // system's network preferences. None without a handle or without a current set.
    static std::optional<SCNetworkSet> currentNetworkSetWithPreferences(
        const std::optional<SCPreferences>& preferences);

    explicit SCNetworkSet(plat::NetworkSetRef networkSetRef)
        : networkSetRef_(std::move(networkSetRef)) {}

    const plat::NetworkSetRef& networkSetRef() const { return networkSetRef_; }

    std::string setID() const { return networkSetRef_.id; }
    std::optional<std::string> name() const;
    bool setName(const std::string& name);
    std::vector<std::string> serviceOrder() const;
    bool setServiceOrder(const std::vector<std::string>& order);
    std::vector<SCNetworkService> services() const;
    // Adds the service and appends it to the service order; false when it is in the set already
    // or belongs to other preferences.
    bool addService(const SCNetworkService& service);
    bool removeService(const SCNetworkService& service);
    bool containsInterface(const SCNetworkInterface& interface) const;
    bool setCurrent();

  private:
    plat::NetworkSetRef networkSetRef_;
};

}  // namespace velt
