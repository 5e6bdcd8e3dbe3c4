/*
 * Gives the OpenVPN endpoint record typed access to its stored texts, its port and its link to a
 * target, and finds or creates an endpoint for a given host name and protocol. Each getter and
 * setter goes through the client_model helpers, keyed by the record's attribute constants.
 * openVPNWithFQDN first searches the target's openVPNs relation and only then inserts a new record
 * into the context. log renders the attributes as text.
 */
#include "qlnkit/ClientOpenVPN.h"

#include <fmt/format.h>

#include "client_records.h"

namespace velt {

using namespace client_model;

// A fetch of every record of this entity: no attribute filter and an empty match value.
plat::FetchRequest ClientOpenVPN::fetchRequest() {
    return {kEntityName, std::nullopt, Value()};
}

std::optional<std::string> ClientOpenVPN::cipher() const {
    return stringValue(*this, kOpenVPNCipher);
}

std::optional<std::string> ClientOpenVPN::digest() const {
    return stringValue(*this, kOpenVPNDigest);
}

std::optional<std::string> ClientOpenVPN::fqdn() const {
    return stringValue(*this, kOpenVPNFqdn);
}

std::optional<std::string> ClientOpenVPN::proto() const {
    return stringValue(*this, kOpenVPNProto);
}

std::int32_t ClientOpenVPN::port() const {
    // An unset port, or one with no integer value, reads as 0, so a caller cannot tell an unset
    // port from a zero one.
    const auto port = value(kOpenVPNPort).intValue();
    // A stored integer is cast to 32 bits.
    return port ? static_cast<std::int32_t>(*port) : 0;
}

void ClientOpenVPN::setCipher(std::optional<std::string> v) {
    setString(*this, kOpenVPNCipher, std::move(v));
}

void ClientOpenVPN::setDigest(std::optional<std::string> v) {
    setString(*this, kOpenVPNDigest, std::move(v));
}

void ClientOpenVPN::setFqdn(std::optional<std::string> v) {
    setString(*this, kOpenVPNFqdn, std::move(v));
}

void ClientOpenVPN::setProto(std::optional<std::string> v) {
    setString(*this, kOpenVPNProto, std::move(v));
}

void ClientOpenVPN::setPort(std::optional<std::int32_t> v) {
    // nullopt stores an empty Value, which leaves the port unset.
    setValue(kOpenVPNPort, v ? Value(*v) : Value());
}

std::shared_ptr<ClientTarget> ClientOpenVPN::target() const {
    return as<ClientTarget>(object(kOpenVPNTarget));
}

void ClientOpenVPN::setTarget(const std::shared_ptr<ClientTarget>& target) {
    // Only the raw pointer is passed on, so an empty shared_ptr passes null.
    setObject(kOpenVPNTarget, target.get());
}

std::shared_ptr<ClientOpenVPN> ClientOpenVPN::openVPNWithFQDN(
    const std::optional<std::string>& fqdn, const std::optional<std::string>& proto,
    const std::shared_ptr<ClientTarget>& target, QLKManagedObjectContext* context) {
    // Without a context nothing can be found or inserted, so null is returned.
    if (!context) {
        return nullptr;
    }
    auto found = endpointOf<ClientOpenVPN>(target, kTargetOpenVPNs, context, [&](ManagedObject& e) {
        const auto& endpoint = static_cast<ClientOpenVPN&>(e);
        // Both texts must match. Two unset optionals compare equal, so an endpoint with no fqdn
        // matches a request for none.
        return endpoint.fqdn() == fqdn && endpoint.proto() == proto;
    });
    // When no endpoint of the target matches, a fresh record is inserted. It is not linked to the
    // target and gets neither the fqdn nor the proto here, so the caller must set them.
    return found ? found : std::static_pointer_cast<ClientOpenVPN>(context->insert(kEntityOpenVPN));
}

std::string ClientOpenVPN::log() const {
    std::string text = "---CientOpenVPN\n";
    text += "Cipher: " + optionalText(cipher()) + "\n";
    text += "Digest: " + optionalText(digest()) + "\n";
    text += "FQDN: " + optionalText(fqdn()) + "\n";
    text += "Protocol: " + optionalText(proto()) + "\n";
    // The port prints as 0 when unset, because port() maps a missing value to 0.
    text += fmt::format("Port: {}\n", port());
    return text;
}

}  // namespace velt
