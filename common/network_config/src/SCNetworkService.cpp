/*
 * Forwards each service operation, with the service id, to the preferences handle recorded in the
 * service reference. The lookups use the caller's preferences or else open a fresh plain handle on
 * every call. createWithInterface falls back to an administrator handle instead. Each fallback
 * call opens its own handle, so services from two such calls are tied to different handles, and
 * SCNetworkSet::addService and removeService refuse those.
 */
#include "velt/SCNetworkService.h"

namespace velt {

namespace {

constexpr const char* kServicePreferencesName = "SCNetworkService";

// A copy of the caller's wrapper shares its handle; otherwise a new handle named
// "SCNetworkService" is opened on each call.
std::optional<SCPreferences> orSystemPreferences(const std::optional<SCPreferences>& preferences) {
    if (preferences)
        return preferences;
    return SCPreferences::preferencesWithName(kServicePreferencesName, std::nullopt);
}

}  // namespace

std::vector<SCNetworkService> SCNetworkService::allServicesWithPreferences(
    const std::optional<SCPreferences>& preferences) {
    std::vector<SCNetworkService> services;
    auto handle = orSystemPreferences(preferences);
    if (!handle)
        return services;
    for (auto& service : handle->preferencesRef()->services())
        services.emplace_back(std::move(service));
    return services;
}

std::optional<SCNetworkService> SCNetworkService::serviceWithServiceID(
    const std::string& serviceID, const std::optional<SCPreferences>& preferences) {
    auto handle = orSystemPreferences(preferences);
    if (!handle)
        return std::nullopt;
    auto service = handle->preferencesRef()->service(serviceID);
    if (!service)
        return std::nullopt;
    return SCNetworkService(std::move(*service));
}

std::optional<SCNetworkService> SCNetworkService::createWithInterface(
    const SCNetworkInterface& interface, const std::optional<SCPreferences>& preferences) {
    auto handle = preferences ? preferences
                              : SCPreferences::adminPreferencesWithName(kServicePreferencesName,
                                                                        std::nullopt);
    if (!handle)
        return std::nullopt;
    // The new service is tied to this handle; with the administrator fallback, only the service's
    // reference keeps that handle alive once this function returns.
    return SCNetworkService(handle->preferencesRef()->createService(*interface.interfaceRef()));
}

bool SCNetworkService::establishDefaultConfiguration() {
    return serviceRef_.preferences->establishServiceDefaultConfiguration(serviceRef_.id);
}

std::optional<std::string> SCNetworkService::name() const {
    return serviceRef_.preferences->serviceName(serviceRef_.id);
}

bool SCNetworkService::setName(const std::string& name) {
    return serviceRef_.preferences->setServiceName(serviceRef_.id, name);
}

bool SCNetworkService::enabled() const {
    // When the handle gives no answer, the service reads as disabled rather than as a failure.
    return serviceRef_.preferences->serviceEnabled(serviceRef_.id).value_or(false);
}

bool SCNetworkService::setEnabled(bool enabled) {
    return serviceRef_.preferences->setServiceEnabled(serviceRef_.id, enabled);
}

std::optional<SCNetworkInterface> SCNetworkService::interface() const {
    // Resolves through the recorded BSD name against the kernel now: nullopt when nothing is
    // recorded or no interface has that name any more.
    auto recorded = serviceRef_.preferences->serviceInterface(serviceRef_.id);
    if (!recorded)
        return std::nullopt;
    return SCNetworkInterface::interfaceWithBSDName(recorded->bsdName);
}

bool SCNetworkService::remove() {
    return serviceRef_.preferences->removeService(serviceRef_.id);
}

}  // namespace velt
