/*
 * Builds configuration-store key strings by joining a domain, the "Network" segment, a scope
 * (Global, an interface name or a service ID) and an entity with slashes.
 */
#pragma once
// Builders of configuration-store keys.

#include <string>

namespace velt {

// Has only static members; NetworkProfile::build uses all three to name the service, global and
// interface entities it reads.
class SCDynamicStoreKey {
  public:
    // "<domain>/Network/Global/<entity>", e.g. "State:/Network/Global/IPv4".
    static std::string networkGlobalEntityWithDomain(const std::string& domain,
                                                     const std::string& entity);
    // "<domain>/Network/Interface/<ifname>/<entity>".
    static std::string networkInterfaceEntityWithDomain(const std::string& domain,
                                                        const std::string& ifname,
                                                        const std::string& entity);
    // "<domain>/Network/Service/<serviceID>/<entity>".
    static std::string networkServiceEntityWithDomain(const std::string& domain,
                                                      const std::string& serviceID,
                                                      const std::string& entity);
};

}  // namespace velt
