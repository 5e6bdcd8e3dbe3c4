/*
 * A stored IKEv2 endpoint of a target: its FQDN, local and remote IDs and owning target.
 * ikev2WithFQDN searches the target's IKEv2 endpoints for a matching FQDN and otherwise inserts a
 * new record.
 */
#include "qlnkit/ClientIKEv2.h"

#include "client_records.h"

namespace velt {

using namespace client_model;

plat::FetchRequest ClientIKEv2::fetchRequest() {
    return {kEntityName, std::nullopt, Value()};
}

std::optional<std::string> ClientIKEv2::fqdn() const {
    return stringValue(*this, kIKEv2Fqdn);
}

std::optional<std::string> ClientIKEv2::localID() const {
    return stringValue(*this, kIKEv2LocalID);
}

std::optional<std::string> ClientIKEv2::remoteID() const {
    return stringValue(*this, kIKEv2RemoteID);
}

void ClientIKEv2::setFqdn(std::optional<std::string> v) {
    setString(*this, kIKEv2Fqdn, std::move(v));
}

void ClientIKEv2::setLocalID(std::optional<std::string> v) {
    setString(*this, kIKEv2LocalID, std::move(v));
}

void ClientIKEv2::setRemoteID(std::optional<std::string> v) {
    setString(*this, kIKEv2RemoteID, std::move(v));
}

std::shared_ptr<ClientTarget> ClientIKEv2::target() const {
    return as<ClientTarget>(object(kIKEv2Target));
}

void ClientIKEv2::setTarget(const std::shared_ptr<ClientTarget>& target) {
    setObject(kIKEv2Target, target.get());
}

std::shared_ptr<ClientIKEv2> ClientIKEv2::ikev2WithFQDN(const std::optional<std::string>& fqdn,
                                                        const std::shared_ptr<ClientTarget>& target,
                                                        QLKManagedObjectContext* context) {
    if (!context) {
        return nullptr;
    }
    auto found = endpointOf<ClientIKEv2>(target, kTargetIkev2s, context, [&](ManagedObject& e) {
        // Optionals are compared, so a nullopt fqdn matches an endpoint whose FQDN is unset.
        return static_cast<ClientIKEv2&>(e).fqdn() == fqdn;
    });
    // The inserted record gets neither FQDN nor target here; ikev2FromJSON sets its fields right
    // after.
    return found ? found : std::static_pointer_cast<ClientIKEv2>(context->insert(kEntityIKEv2));
}

std::string ClientIKEv2::log() const {
    std::string text = "---ClientIKEv2\n";
    text += "Local ID: " + optionalText(localID()) + "\n";
    text += "Remote ID: " + optionalText(remoteID()) + "\n";
    text += "FQDN: " + optionalText(fqdn()) + "\n";
    return text;
}

}  // namespace velt
