/*
 * Builds configuration-store key paths by plain concatenation of a domain, a fixed path and the
 * given parts, with no checking or escaping of slashes. For example,
 * networkServiceEntityWithDomain("Setup:", "ABC", "DNS") gives "Setup:/Network/Service/ABC/DNS".
 * An empty part still keeps its slashes, e.g. ".../Interface//DNS".
 */
#include "velt/SCDynamicStoreKey.h"

namespace velt {

std::string SCDynamicStoreKey::networkGlobalEntityWithDomain(const std::string& domain,
                                                             const std::string& entity) {
    return domain + "/Network/Global/" + entity;
}

std::string SCDynamicStoreKey::networkInterfaceEntityWithDomain(const std::string& domain,
                                                                const std::string& ifname,
                                                                const std::string& entity) {
    return domain + "/Network/Interface/" + ifname + "/" + entity;
}

std::string SCDynamicStoreKey::networkServiceEntityWithDomain(const std::string& domain,
                                                              const std::string& serviceID,
                                                              const std::string& entity) {
    return domain + "/Network/Service/" + serviceID + "/" + entity;
}

}  // namespace velt
