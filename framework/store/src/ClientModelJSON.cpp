#include "qlnkit/QLKClientModel.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <unordered_set>

#include "client_records.h"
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
    for (const auto& element : json) {
        if (const auto* object = element.asDict()) {
            auto record = fromJSON(*object);
            if (record && std::find(result.begin(), result.end(), record) == result.end()) {
                result.push_back(std::move(record));
            }
        }
    }
    return result;
}

// Saves the context of a record just updated from JSON; a failure is logged as `type`.
void saveUpdated(ManagedObject& record, const char* className, QLKLogger::Type type) {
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
    auto device = deviceWithDeviceID(stringMember(json, "device_id"), true, context);
    if (device) {
        device->setDeviceFromJSON(json);
    }
    return device;
}

std::shared_ptr<ClientDevice> ClientDevice::createDeviceFromJSON(const Value::Dict& json,
                                                                 QLKManagedObjectContext* context) {
    return createOrUpdateDeviceFromJSON(json, context);
}

void ClientDevice::setDeviceFromJSON(const Value::Dict& json) {
    auto* context = this->context();
    if (!context) {
        return;
    }
    setDeviceID(stringMember(json, "device_id"));
    setApiVersion(stringMember(json, "api_version"));
    setName(stringMember(json, "name"));
    setPlatform(stringMember(json, "platform"));
    setOsVersion(stringMember(json, "os_version"));
    setClientVersion(stringMember(json, "client_version"));
    setLang(stringMember(json, "lang"));

    static const Value::Array kNone;
    const auto* array = arrayMember(json, "networks");
    const auto& elements = array ? *array : kNone;
    std::vector<const Value::Dict*> objects;
    for (const auto& element : elements) {
        if (const auto* object = element.asDict()) {
            objects.push_back(object);
        }
    }

    std::vector<std::shared_ptr<ClientNetwork>> list;
    for (const auto& network : networks()) {
        const auto id = network->networkID();
        const bool listed = std::any_of(objects.begin(), objects.end(), [&](const auto* object) {
            return stringMember(*object, "network_id") == id;
        });
        if (listed) {
            list.push_back(network);
        } else {
            context->deleteObject(*network);
        }
    }
    for (const auto* object : objects) {
        auto network = ClientNetwork::networkFromJSON(*object, context);
        if (network) {
            list.push_back(std::move(network));
        }
    }
    setNetworks(list);
}

std::shared_ptr<ClientNetwork> ClientNetwork::networkFromJSON(const Value::Dict& json,
                                                              QLKManagedObjectContext* context) {
    auto network = networkWithNetworkID(stringMember(json, "network_id"), true, context);
    if (network) {
        network->updateFromJSON(json, context);
    }
    return network;
}

void ClientNetwork::updateFromJSON(const Value::Dict& json, QLKManagedObjectContext* context) {
    if (!context || !isValid()) {
        return;
    }
    setNetworkID(stringMember(json, "network_id"));
    setName(stringMember(json, "name"));
    setIsAuthorized(boolMember(json, "is_authorized"));

    const auto* certificateJSON = dictMember(json, "certificate");
    auto record = certificate();
    if (certificateJSON && !record) {
        setCertificate(ClientCertInfo::createCertificateFromJSON(*certificateJSON, context));
    } else if (certificateJSON && record) {
        // Letter case does not make two serials differ (else an upper-case serial from the
        // service would throw the certificate away at every refresh).
        auto serial = stringMember(*certificateJSON, "serial");
        if (serial) {
            std::transform(serial->begin(), serial->end(), serial->begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        }
        const bool same = serial && record->serial() && *serial == record->serialHex();
        const bool renew = boolMember(*certificateJSON, "renew");
        if (!same || renew) {
            logError("ClientNetwork",
                     !same ? "updateFromJSON: Device certificate serial is not equal to the one "
                             "from the API"
                           : "updateFromJSON: Renew key from the API is set to true");
            context->deleteObject(*record);
            if (auto error = context->save()) {
                logError("ClientNetwork",
                         "updateFromJSON: There was an error trying to save context " +
                             error->localizedDescription());
            }
        }
    } else if (record) {
        logError("ClientNetwork",
                 "updateFromJSON: There's no certificate in the API, Delete Current Certificate " +
                     record->serialHex());
        context->deleteObject(*record);
        setCertificate(nullptr);
    }

    if (const auto* targetsJSON = arrayMember(json, "targets")) {
        auto self = as<ClientNetwork>(this);
        const auto fresh = ClientTarget::targetsFromJSON(*targetsJSON, self, context);
        const std::unordered_set<const ClientTarget*> kept = [&] {
            std::unordered_set<const ClientTarget*> set;
            for (const auto& target : fresh) {
                set.insert(target.get());
            }
            return set;
        }();
        // Every target that is not in the new list goes, also one that shares the id of a new one
        // without being it: nothing is left behind without a network.
        for (const auto& target : targets()) {
            if (!kept.count(target.get())) {
                context->deleteObject(*target);
            }
        }
        setTargets(fresh);
    }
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
    std::vector<std::shared_ptr<ClientTarget>> result;
    result.reserve(json.size());
    std::unordered_set<const ClientTarget*> seen;
    for (const auto& element : json) {
        const auto* object = element.asDict();
        if (!object) {
            continue;
        }
        auto target = targetFromJSON(*object, context);
        if (target && seen.insert(target.get()).second) {
            target->setNetwork(network);
            result.push_back(std::move(target));
        }
    }
    return result;
}

void ClientTarget::updateWithJSON(const Value::Dict& json) {
    auto* context = this->context();
    if (!context) {
        return;
    }
    setTargetID(stringMember(json, "target_id"));
    setName(stringMember(json, "name"));
    if (const auto* location = dictMember(json, "location")) {
        setCity(stringMember(*location, "city"));
        setCountry(stringMember(*location, "country"));
        setContinent(stringMember(*location, "continent"));
        setRegion(stringMember(*location, "region"));
    }
    static const Value::Array kNone;
    const auto* array = arrayMember(json, "openvpn");
    auto self = as<ClientTarget>(this);
    const auto fresh = ClientOpenVPN::openVPNsFromJSON(array ? *array : kNone, self, context);
    // Every endpoint that is not in the new list goes (not only those of a vanished host name:
    // an endpoint whose protocol changed would otherwise stay behind without a target).
    for (auto* endpoint : std::vector<ManagedObject*>(objects(kTargetOpenVPNs))) {
        if (std::none_of(fresh.begin(), fresh.end(),
                         [&](const auto& kept) { return kept.get() == endpoint; })) {
            context->deleteObject(*endpoint);
        }
    }
    setOpenVPNs(fresh);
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
    setFqdn(stringMember(json, "fqdn"));
    setProto(stringMember(json, "proto"));
    const auto* port = nonNullMember(json, "port");
    const auto number = port ? port->intValue() : std::nullopt;
    setPort(number ? std::optional<std::int32_t>(static_cast<std::int32_t>(*number))
                   : std::nullopt);
    setCipher(stringMember(json, "cipher"));
    setDigest(stringMember(json, "digest"));
}

void ClientOpenVPN::updateFromJSON(const Value::Dict& json) {
    setOpenVPNFromJSON(json);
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
    auto record = certInfoWithSerial(stringMember(json, "serial").value_or(std::string()), context);
    if (record) {
        record->setCertificateFromJSON(json);
    }
    return record;
}

void ClientCertInfo::setCertificateFromJSON(const Value::Dict& json) {
    const auto* expires = nonNullMember(json, "expires_at");
    const auto seconds = expires ? expires->doubleValue() : std::nullopt;
    // Whole seconds, truncated toward zero; kept in 64 bits so expiry dates after 2038 survive.
    setExpiresAt(seconds && std::isfinite(*seconds)
                     ? std::optional<plat::Value::Date>(plat::Value::Date{std::trunc(*seconds)})
                     : std::nullopt);
    setRenew(boolMember(json, "renew"));
    const auto serialText = stringMember(json, "serial");
    setSerial(serialText ? std::optional<Data>(dataWithHex(*serialText)) : std::nullopt);
}

void ClientCertInfo::updateFromJSON(const Value::Dict& json) {
    setCertificateFromJSON(json);
    saveUpdated(*this, "ClientCertInfo", QLKLogger::kError);
}

}  // namespace velt
