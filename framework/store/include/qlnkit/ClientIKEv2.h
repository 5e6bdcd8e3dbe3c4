/*
 * Declares the IKEv2 endpoint record: a host name with local and remote identities, belonging to
 * one target, plus its look-up and JSON import helpers. It keeps the contract of QLKClientModel.h.
 */
#pragma once
// An IKEv2 endpoint record of a target. The contract shared by all records is in
// qlnkit/QLKClientModel.h.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qlnkit/ClientModelBase.h"

namespace velt {

class ClientIKEv2 : public plat::ManagedObject {
  public:
    // Same name as the IKEv2 entity of qlkClientModel().
    static constexpr const char* kEntityName = "IKEv2";
    static plat::FetchRequest fetchRequest();

    // Each attribute reads nullopt while unset.
    std::optional<std::string> fqdn() const;
    std::optional<std::string> localID() const;
    std::optional<std::string> remoteID() const;
    void setFqdn(std::optional<std::string> value);
    void setLocalID(std::optional<std::string> value);
    void setRemoteID(std::optional<std::string> value);
    // The relationship keeps its inverse in the target's ordered ikev2s(); deleting the target
    // deletes this endpoint too.
    std::shared_ptr<ClientTarget> target() const;
    void setTarget(const std::shared_ptr<ClientTarget>& target);

    // The host name is matched exactly; when several records share it, the first is kept and the
    // others are deleted.
    static std::shared_ptr<ClientIKEv2> ikev2WithFQDN(const std::optional<std::string>& fqdn,
                                                      const std::shared_ptr<ClientTarget>& target,
                                                      QLKManagedObjectContext* context);
    static std::shared_ptr<ClientIKEv2> ikev2FromJSON(const plat::Value::Dict& json,
                                                      const std::shared_ptr<ClientTarget>& target,
                                                      QLKManagedObjectContext* context);
    static std::vector<std::shared_ptr<ClientIKEv2>> ikev2sFromJSON(
        const plat::Value::Array& json, const std::shared_ptr<ClientTarget>& target,
        QLKManagedObjectContext* context);
    void setIKEv2FromJSON(const plat::Value::Dict& json);
    void updateFromJSON(const plat::Value::Dict& json);
    std::string log() const;
};

}  // namespace velt
