#pragma once
// An OpenVPN endpoint record of a target. The contract shared by all records is in
// qlnkit/QLKClientModel.h.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qlnkit/ClientModelBase.h"

namespace velt {

class ClientOpenVPN : public plat::ManagedObject {
  public:
    static constexpr const char* kEntityName = "OpenVPN";
    static plat::FetchRequest fetchRequest();

    std::optional<std::string> cipher() const;
    std::optional<std::string> digest() const;
    std::optional<std::string> fqdn() const;
    std::optional<std::string> proto() const;
    std::int32_t port() const;
    void setCipher(std::optional<std::string> value);
    void setDigest(std::optional<std::string> value);
    void setFqdn(std::optional<std::string> value);
    void setProto(std::optional<std::string> value);
    void setPort(std::optional<std::int32_t> value);
    std::shared_ptr<ClientTarget> target() const;
    void setTarget(const std::shared_ptr<ClientTarget>& target);

    // The endpoint of this host name and protocol on the target of `target`'s id; a new one (no
    // target yet) when there is none.
    static std::shared_ptr<ClientOpenVPN> openVPNWithFQDN(
        const std::optional<std::string>& fqdn, const std::optional<std::string>& proto,
        const std::shared_ptr<ClientTarget>& target, QLKManagedObjectContext* context);
    static std::shared_ptr<ClientOpenVPN> openVPNFromJSON(
        const plat::Value::Dict& json, const std::shared_ptr<ClientTarget>& target,
        QLKManagedObjectContext* context);
    static std::vector<std::shared_ptr<ClientOpenVPN>> openVPNsFromJSON(
        const plat::Value::Array& json, const std::shared_ptr<ClientTarget>& target,
        QLKManagedObjectContext* context);
    void setOpenVPNFromJSON(const plat::Value::Dict& json);
    // setOpenVPNFromJSON(), then a save of the context (a failure is logged as a warning).
    void updateFromJSON(const plat::Value::Dict& json);
    std::string log() const;
};

}  // namespace velt
