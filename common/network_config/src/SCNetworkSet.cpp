/*
 * Forwards each set operation, with the set id, to the handle in the set reference. Services are
 * passed to the handle by id, so addService and removeService first require the service to share
 * the set's handle. A service from SCNetworkService::serviceWithServiceID(id, nullopt) and a set
 * from currentNetworkSetWithPreferences(nullopt) come from two separate handles and are refused,
 * even for the same preferences.
 */
#include "velt/SCNetworkSet.h"

namespace velt {

std::optional<SCNetworkSet> SCNetworkSet::currentNetworkSetWithPreferences(
    const std::optional<SCPreferences>& preferences) {
    // Without a wrapper, a fresh handle named "SCNetworkSet" is opened on each call.
    auto handle = preferences ? preferences
                              : SCPreferences::preferencesWithName("SCNetworkSet", std::nullopt);
    if (!handle)
        return std::nullopt;
    auto set = handle->preferencesRef()->currentSet();
    if (!set)
        return std::nullopt;
    return SCNetworkSet(std::move(*set));
}

std::optional<std::string> SCNetworkSet::name() const {
    return networkSetRef_.preferences->setName(networkSetRef_.id);
}

bool SCNetworkSet::setName(const std::string& name) {
    return networkSetRef_.preferences->setSetName(networkSetRef_.id, name);
}

std::vector<std::string> SCNetworkSet::serviceOrder() const {
    // When the handle gives no answer, the order reads as empty.
    return networkSetRef_.preferences->setServiceOrder(networkSetRef_.id)
        .value_or(std::vector<std::string>{});
}

bool SCNetworkSet::setServiceOrder(const std::vector<std::string>& order) {
    return networkSetRef_.preferences->setSetServiceOrder(networkSetRef_.id, order);
}

std::vector<SCNetworkService> SCNetworkSet::services() const {
    std::vector<SCNetworkService> services;
    for (auto& service : networkSetRef_.preferences->setServices(networkSetRef_.id))
        services.emplace_back(std::move(service));
    return services;
}

bool SCNetworkSet::addService(const SCNetworkService& service) {
    // A service of other preferences would name an id this handle does not have.
    if (service.serviceRef().preferences != networkSetRef_.preferences)
        return false;
    return networkSetRef_.preferences->addServiceToSet(networkSetRef_.id, service.serviceID());
}

bool SCNetworkSet::removeService(const SCNetworkService& service) {
    // Same handle check as addService; a service from another handle gives false without touching
    // the set.
    if (service.serviceRef().preferences != networkSetRef_.preferences)
        return false;
    return networkSetRef_.preferences->removeServiceFromSet(networkSetRef_.id, service.serviceID());
}

bool SCNetworkSet::containsInterface(const SCNetworkInterface& interface) const {
    // Matches by BSD name only.
    return networkSetRef_.preferences->setContainsInterface(networkSetRef_.id, interface.bsdName());
}

bool SCNetworkSet::setCurrent() {
    return networkSetRef_.preferences->setCurrentSet(networkSetRef_.id);
}

}  // namespace velt
