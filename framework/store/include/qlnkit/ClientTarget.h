#pragma once
// A target record (a region's server) and its ordered OpenVPN and IKEv2 endpoints. The contract
// shared by all records is in qlnkit/QLKClientModel.h.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qlnkit/ClientModelBase.h"

namespace velt {

class ClientTarget : public plat::ManagedObject {
  public:
    static constexpr const char* kEntityName = "Target";
    static plat::FetchRequest fetchRequest();

    std::optional<std::string> city() const;
    std::optional<std::string> continent() const;
    std::optional<std::string> country() const;
    std::optional<std::string> name() const;
    std::optional<std::string> region() const;
    std::optional<std::string> targetID() const;
    void setCity(std::optional<std::string> value);
    void setContinent(std::optional<std::string> value);
    void setCountry(std::optional<std::string> value);
    void setName(std::optional<std::string> value);
    void setRegion(std::optional<std::string> value);
    void setTargetID(std::optional<std::string> value);

    std::vector<std::shared_ptr<ClientIKEv2>> ikev2s() const;
    void setIkev2s(const std::vector<std::shared_ptr<ClientIKEv2>>& endpoints);
    std::shared_ptr<ClientNetwork> network() const;
    void setNetwork(const std::shared_ptr<ClientNetwork>& network);
    std::vector<std::shared_ptr<ClientOpenVPN>> openVPNs() const;
    void setOpenVPNs(const std::vector<std::shared_ptr<ClientOpenVPN>>& endpoints);

    static std::shared_ptr<ClientTarget> targetWithId(const std::optional<std::string>& id,
                                                      QLKManagedObjectContext* context);
    static std::shared_ptr<ClientTarget> targetWithTargetID(const std::optional<std::string>& id,
                                                            bool createIfNecessary,
                                                            QLKManagedObjectContext* context);
    static std::shared_ptr<ClientTarget> targetFromJSON(const plat::Value::Dict& json,
                                                        QLKManagedObjectContext* context);
    // targetFromJSON() for each object of the array in order, each joined to `network`; the
    // results without repeats.
    static std::vector<std::shared_ptr<ClientTarget>> targetsFromJSON(
        const plat::Value::Array& json, const std::shared_ptr<ClientNetwork>& network,
        QLKManagedObjectContext* context);
    // The target import: id, name, location (kept when "location" is absent), endpoints.
    void updateWithJSON(const plat::Value::Dict& json);
    std::string log() const;
};

}  // namespace velt
