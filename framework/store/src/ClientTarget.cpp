/*
 * Gives a target record typed access to its place and name texts, its target id, its network, and
 * its IKEv2 and OpenVPN endpoint lists, all through the client_model helpers keyed by attribute
 * constants. targetWithId looks a target up by its id. targetWithTargetID adds an insert-and-stamp
 * step for the case where none is found and the caller asks for creation. log prints the name and
 * id, followed by the log text of each endpoint.
 */
#include "qlnkit/ClientTarget.h"

#include "client_records.h"

namespace velt {

using namespace client_model;

// A fetch of every Target record: no attribute filter and an empty match value.
plat::FetchRequest ClientTarget::fetchRequest() {
    return {kEntityName, std::nullopt, Value()};
}

std::optional<std::string> ClientTarget::city() const {
    return stringValue(*this, kTargetCity);
}

std::optional<std::string> ClientTarget::continent() const {
    return stringValue(*this, kTargetContinent);
}

std::optional<std::string> ClientTarget::country() const {
    return stringValue(*this, kTargetCountry);
}

std::optional<std::string> ClientTarget::name() const {
    return stringValue(*this, kTargetName);
}

std::optional<std::string> ClientTarget::region() const {
    return stringValue(*this, kTargetRegion);
}

std::optional<std::string> ClientTarget::targetID() const {
    return stringValue(*this, kTargetTargetID);
}

void ClientTarget::setCity(std::optional<std::string> v) {
    setString(*this, kTargetCity, std::move(v));
}

void ClientTarget::setContinent(std::optional<std::string> v) {
    setString(*this, kTargetContinent, std::move(v));
}

void ClientTarget::setCountry(std::optional<std::string> v) {
    setString(*this, kTargetCountry, std::move(v));
}

void ClientTarget::setName(std::optional<std::string> v) {
    setString(*this, kTargetName, std::move(v));
}

void ClientTarget::setRegion(std::optional<std::string> v) {
    setString(*this, kTargetRegion, std::move(v));
}

void ClientTarget::setTargetID(std::optional<std::string> v) {
    setString(*this, kTargetTargetID, std::move(v));
}

std::vector<std::shared_ptr<ClientIKEv2>> ClientTarget::ikev2s() const {
    // The endpoints come back as typed shared pointers, converted by manyOf from the to-many
    // ikev2s relation.
    return manyOf<ClientIKEv2>(*this, kTargetIkev2s);
}

void ClientTarget::setIkev2s(const std::vector<std::shared_ptr<ClientIKEv2>>& endpoints) {
    setMany(*this, kTargetIkev2s, endpoints);
}

std::shared_ptr<ClientNetwork> ClientTarget::network() const {
    // The single network this target belongs to, cast to its class.
    return as<ClientNetwork>(object(kTargetNetwork));
}

void ClientTarget::setNetwork(const std::shared_ptr<ClientNetwork>& network) {
    // Only the raw pointer is stored, so an empty shared_ptr passes null.
    setObject(kTargetNetwork, network.get());
}

std::vector<std::shared_ptr<ClientOpenVPN>> ClientTarget::openVPNs() const {
    // The endpoints come back as typed shared pointers from the to-many openVPNs relation.
    return manyOf<ClientOpenVPN>(*this, kTargetOpenVPNs);
}

void ClientTarget::setOpenVPNs(const std::vector<std::shared_ptr<ClientOpenVPN>>& endpoints) {
    setMany(*this, kTargetOpenVPNs, endpoints);
}

std::shared_ptr<ClientTarget> ClientTarget::targetWithId(const std::optional<std::string>& id,
                                                         QLKManagedObjectContext* context) {
    // Searches the Target records for one whose targetID text equals id. When several match, the
    // first one withText returns is used. This method does not check the context itself.
    auto found = withText(context, kEntityTarget, kTargetTargetID, id);
    // No match gives null rather than an error.
    return found.empty() ? nullptr : std::static_pointer_cast<ClientTarget>(found.front());
}

std::shared_ptr<ClientTarget> ClientTarget::targetWithTargetID(const std::optional<std::string>& id,
                                                               bool createIfNecessary,
                                                               QLKManagedObjectContext* context) {
    auto target = targetWithId(id, context);
    // A record is only inserted when the lookup found nothing, the caller asked for creation and a
    // context exists. Otherwise a missing target comes back null.
    if (!target && createIfNecessary && context) {
        target = std::static_pointer_cast<ClientTarget>(context->insert(kEntityTarget));
        // The new record is stamped with the requested id so that a later lookup by the same id
        // can find it.
        target->setTargetID(id);
    }
    return target;
}

std::string ClientTarget::log() const {
    std::string text = "---ClientTarget\n";
    text += "Name: " + optionalText(name()) + "\n";
    text += "Target ID: " + optionalText(targetID()) + "\n";
    text += "ClientIKEv2s: [\n";
    // Each endpoint's own log block is nested between the brackets, IKEv2 endpoints first, then
    // OpenVPN ones.
    for (const auto& endpoint : ikev2s()) {
        text += endpoint->log() + "\n";
    }
    text += "]\n";
    text += "ClientOpenVPNs: [\n";
    for (const auto& endpoint : openVPNs()) {
        text += endpoint->log() + "\n";
    }
    text += "]\n";
    return text;
}

}  // namespace velt
