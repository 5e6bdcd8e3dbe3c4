/*
 * Creates and updates the store's records from parsed JSON dictionaries. Each entity is looked up
 * by its JSON key (network_id, target_id, fqdn with proto, fqdn, or serial), found or created, and
 * then has the JSON fields copied onto it. Devices, networks, targets and OpenVPN endpoints go
 * through read…Description and apply… helpers, while IKEv2 and certificate fields are set here.
 * The updateFromJSON variants for endpoints and certificates also save the record's context and
 * log a failure.
 */
#include "qlnkit/QLKClientModel.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <unordered_set>

#include "client_records.h"
#include "device_description.h"
#include "qlnkit/QLKAccountStatus.h"
#include "qlnkit/QLKLogger.h"
#include "velt/hex.h"
#include "velt/null_safe.h"

namespace velt {

using namespace client_model;

namespace {

// The records `fromJSON` gives for the array's objects, in order and without repeats.
template <class T, class FromJSON>
std::vector<std::shared_ptr<T>> recordsFromArray(const Value::Array& json, FromJSON fromJSON) {
    std::vector<std::shared_ptr<T>> result;
    result.reserve(json.size());
    std::unordered_set<const T*> seen;
    for (const auto& element : json) {
        // Elements that are not dictionaries are skipped, and so are null records.
        if (const auto* object = element.asDict()) {
            auto record = fromJSON(*object);
            // Repeats are detected by identity. For example, entries for fqdn a, a, b give [A, B]
            // with A at its first position. A still took the later entry's fields, because
            // fromJSON ran for both.
            if (record && seen.insert(record.get()).second) {
                result.push_back(std::move(record));
            }
        }
    }
    return result;
}

// Saves the context of a record just updated from JSON; a failure is logged as `type`.
void saveUpdated(ManagedObject& record, const char* className, QLKLogger::Type type) {
    // A record without a context has nothing to save; the log text starts with the class name.
    if (auto* context = record.context()) {
        if (auto error = context->save()) {
            QLKLogger::logOfType(type, className,
                                 std::string(className) + " could not be updated with error: " +
                                     error->localizedDescription());
        }
    }
}

}  // namespace

std::shared_ptr<ClientDevice> ClientDevice::createOrUpdateDeviceFromJSON(
    const Value::Dict& json, QLKManagedObjectContext* context) {
    // The JSON is first read into a description, which applyDeviceDescription then applies with
    // the context.
    return applyDeviceDescription(readDeviceDescription(json), context);
}

std::shared_ptr<ClientDevice> ClientDevice::createDeviceFromJSON(const Value::Dict& json,
                                                                 QLKManagedObjectContext* context) {
    return createOrUpdateDeviceFromJSON(json, context);
}

void ClientDevice::setDeviceFromJSON(const Value::Dict& json) {
    // Applies to this existing record, with no lookup.
    applyDeviceDescription(*this, readDeviceDescription(json));
}

std::shared_ptr<ClientNetwork> ClientNetwork::networkFromJSON(const Value::Dict& json,
                                                              QLKManagedObjectContext* context) {
    // A missing network_id reaches the lookup as nullopt, and a new network is created when
    // nothing matches.
    auto network = networkWithNetworkID(stringMember(json, "network_id"), true, context);
    if (network) {
        network->updateFromJSON(json, context);
    }
    return network;
}

void ClientNetwork::updateFromJSON(const Value::Dict& json, QLKManagedObjectContext* context) {
    // Nothing is applied without a context or to a record that is not valid.
    if (!context || !isValid()) {
        return;
    }
    applyNetworkDescription(*this, readNetworkDescription(json));
}

std::shared_ptr<ClientTarget> ClientTarget::targetFromJSON(const Value::Dict& json,
                                                           QLKManagedObjectContext* context) {
    auto target = targetWithTargetID(stringMember(json, "target_id"), true, context);
    if (target) {
        target->updateWithJSON(json);
    }
    return target;
}

std::vector<std::shared_ptr<ClientTarget>> ClientTarget::targetsFromJSON(
    const Value::Array& json, const std::shared_ptr<ClientNetwork>& network,
    QLKManagedObjectContext* context) {
    // The whole array is read at once, and the descriptions are applied for the given network.
    return applyTargetDescriptions(readTargetDescriptions(json), network, context);
}

void ClientTarget::updateWithJSON(const Value::Dict& json) {
    applyTargetDescription(*this, readTargetDescription(json));
}

std::shared_ptr<ClientOpenVPN> ClientOpenVPN::openVPNFromJSON(
    const Value::Dict& json, const std::shared_ptr<ClientTarget>& target,
    QLKManagedObjectContext* context) {
    auto endpoint =
        openVPNWithFQDN(stringMember(json, "fqdn"), stringMember(json, "proto"), target, context);
    if (endpoint) {
        endpoint->setOpenVPNFromJSON(json);
    }
    return endpoint;
}

std::vector<std::shared_ptr<ClientOpenVPN>> ClientOpenVPN::openVPNsFromJSON(
    const Value::Array& json, const std::shared_ptr<ClientTarget>& target,
    QLKManagedObjectContext* context) {
    return recordsFromArray<ClientOpenVPN>(
        json, [&](const Value::Dict& object) { return openVPNFromJSON(object, target, context); });
}

void ClientOpenVPN::setOpenVPNFromJSON(const Value::Dict& json) {
    applyEndpointDescription(*this, readEndpointDescription(json));
}

void ClientOpenVPN::updateFromJSON(const Value::Dict& json) {
    setOpenVPNFromJSON(json);
    // Unlike setOpenVPNFromJSON, this also saves; a failure is logged as a warning.
    saveUpdated(*this, "ClientOpenVPN", QLKLogger::kWarning);
}

std::shared_ptr<ClientIKEv2> ClientIKEv2::ikev2FromJSON(const Value::Dict& json,
                                                        const std::shared_ptr<ClientTarget>& target,
                                                        QLKManagedObjectContext* context) {
    auto endpoint = ikev2WithFQDN(stringMember(json, "fqdn"), target, context);
    if (endpoint) {
        endpoint->setIKEv2FromJSON(json);
    }
    return endpoint;
}

std::vector<std::shared_ptr<ClientIKEv2>> ClientIKEv2::ikev2sFromJSON(
    const Value::Array& json, const std::shared_ptr<ClientTarget>& target,
    QLKManagedObjectContext* context) {
    return recordsFromArray<ClientIKEv2>(
        json, [&](const Value::Dict& object) { return ikev2FromJSON(object, target, context); });
}

void ClientIKEv2::setIKEv2FromJSON(const Value::Dict& json) {
    // Each key is read with stringMember, and its result, nullopt for a missing key, goes straight
    // to the setter.
    setFqdn(stringMember(json, "fqdn"));
    setRemoteID(stringMember(json, "remote_id"));
    setLocalID(stringMember(json, "local_id"));
}

void ClientIKEv2::updateFromJSON(const Value::Dict& json) {
    setIKEv2FromJSON(json);
    saveUpdated(*this, "ClientIKEv2", QLKLogger::kWarning);
}

std::shared_ptr<ClientCertInfo> ClientCertInfo::createCertificateFromJSON(
    const Value::Dict& json, QLKManagedObjectContext* context) {
    // A JSON object without a serial is looked up with an empty hex text.
    auto record = certInfoWithSerial(stringMember(json, "serial").value_or(std::string()), context);
    if (record) {
        record->setCertificateFromJSON(json);
    }
    return record;
}

void ClientCertInfo::setCertificateFromJSON(const Value::Dict& json) {
    const auto* expires = nonNullMember(json, "expires_at");
    // A null or absent expires_at gives no seconds, and no seconds clears the expiry. For example,
    // 1700000000.9 is stored as 1700000000, and -1.5 as -1; NaN or infinity also clears it.
    const auto seconds = expires ? expires->doubleValue() : std::nullopt;
    // Whole seconds, truncated toward zero; kept in 64 bits so expiry dates after 2038 survive.
    setExpiresAt(seconds && std::isfinite(*seconds)
                     ? std::optional<plat::Value::Date>(plat::Value::Date{std::trunc(*seconds)})
                     : std::nullopt);
    // renew is always written, so a missing key stores false if boolMember yields false for it.
    setRenew(boolMember(json, "renew"));
    const auto serialText = stringMember(json, "serial");
    // A missing serial clears the stored one; a present one is stored as the bytes of its hex
    // text.
    setSerial(serialText ? std::optional<Data>(dataWithHex(*serialText)) : std::nullopt);
}

void ClientCertInfo::updateFromJSON(const Value::Dict& json) {
    setCertificateFromJSON(json);
    // Certificate save failures log as errors, while endpoint failures log as warnings.
    saveUpdated(*this, "ClientCertInfo", QLKLogger::kError);
}

}  // namespace velt
