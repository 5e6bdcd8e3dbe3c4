#include "device_description.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

#include "client_records.h"
#include "qlnkit/QLKAccountStatus.h"
#include "qlnkit/QLKErrors.h"
#include "velt/null_safe.h"

namespace velt {

using namespace client_model;

namespace {

// One reading of a description. A checked reading keeps the first problem it meets (and stops
// reading); a lenient one reads what is missing or of another type as absent.
class Reader {
  public:
    explicit Reader(bool checked) : checked_(checked) {}

    const std::optional<std::string>& problem() const { return problem_; }

    DeviceDescription device(const Value::Dict& json) {
        DeviceDescription d;
        d.deviceID = id(json, "device_id", "the device");
        d.apiVersion = stringMember(json, "api_version");
        d.name = stringMember(json, "name");
        d.platform = stringMember(json, "platform");
        d.osVersion = stringMember(json, "os_version");
        d.clientVersion = stringMember(json, "client_version");
        d.lang = stringMember(json, "lang");
        if (const auto* networks =
                list(json, "networks", "the device", QLKCoreDataManager::kMaxNetworksPerDevice)) {
            d.networks.reserve(networks->size());
            for (std::size_t i = 0; i < networks->size() && !problem_; ++i) {
                const std::string where = "network " + std::to_string(i);
                if (const auto* object = element((*networks)[i], where)) {
                    d.networks.push_back(network(*object, where));
                }
            }
        }
        return d;
    }

    NetworkDescription network(const Value::Dict& json, const std::string& where) {
        NetworkDescription n;
        n.networkID = id(json, "network_id", where);
        n.name = stringMember(json, "name");
        n.isAuthorized = boolMember(json, "is_authorized");
        if (const auto* certificate = nonNullMember(json, "certificate")) {
            if (const auto* object = certificate->asDict()) {
                n.certificate = *object;
            } else {
                fail(where + ": \"certificate\" is not an object");
            }
        }
        // Without the list (a lenient reading) the stored targets are kept.
        if (const auto* targets =
                list(json, "targets", where, QLKCoreDataManager::kMaxTargetsPerNetwork)) {
            n.targets.emplace();
            n.targets->reserve(targets->size());
            for (std::size_t i = 0; i < targets->size() && !problem_; ++i) {
                const std::string at = where + ", target " + std::to_string(i);
                if (const auto* object = element((*targets)[i], at)) {
                    n.targets->push_back(target(*object, at));
                }
            }
        }
        return n;
    }

    TargetDescription target(const Value::Dict& json, const std::string& where) {
        TargetDescription t;
        t.targetID = id(json, "target_id", where);
        t.name = stringMember(json, "name");
        if (const auto* location = dictMember(json, "location")) {
            t.location = LocationDescription{
                stringMember(*location, "city"), stringMember(*location, "country"),
                stringMember(*location, "continent"), stringMember(*location, "region")};
        }
        if (const auto* endpoints =
                list(json, "openvpn", where, QLKCoreDataManager::kMaxEndpointsPerTarget)) {
            endpoints_ += endpoints->size();
            if (checked_ && endpoints_ > QLKCoreDataManager::kMaxEndpointsPerDevice) {
                fail("more than " + std::to_string(QLKCoreDataManager::kMaxEndpointsPerDevice) +
                     " endpoints");
                return t;
            }
            t.openVPNs.reserve(endpoints->size());
            for (std::size_t i = 0; i < endpoints->size() && !problem_; ++i) {
                const std::string at = where + ", endpoint " + std::to_string(i);
                if (const auto* object = element((*endpoints)[i], at)) {
                    t.openVPNs.push_back(endpoint(*object, at));
                }
            }
        }
        return t;
    }

    EndpointDescription endpoint(const Value::Dict& json, const std::string& where) {
        EndpointDescription e;
        e.fqdn = id(json, "fqdn", where);
        e.proto = stringMember(json, "proto");
        const auto* port = nonNullMember(json, "port");
        const auto number = port ? port->intValue() : std::nullopt;
        if (number) {
            e.port = static_cast<std::int32_t>(*number);
        }
        e.cipher = stringMember(json, "cipher");
        e.digest = stringMember(json, "digest");
        return e;
    }

  private:
    void fail(std::string text) {
        if (checked_ && !problem_) {
            problem_ = std::move(text);
        }
    }

    // A key of a record: a checked reading needs a non-empty text.
    std::optional<std::string> id(const Value::Dict& json, const char* key,
                                  const std::string& where) {
        auto text = stringMember(json, key);
        if (!text || text->empty()) {
            fail(where + " has no \"" + key + "\"");
        }
        return text;
    }

    const Value::Array* list(const Value::Dict& json, const char* key, const std::string& where,
                             std::size_t bound) {
        const auto* member = nonNullMember(json, key);
        const auto* array = member ? member->asArray() : nullptr;
        if (!member) {
            fail(where + " has no \"" + key + "\" list");
        } else if (!array) {
            fail(where + ": \"" + key + "\" is not a list");
        } else if (checked_ && array->size() > bound) {
            fail(where + ": \"" + key + "\" has " + std::to_string(array->size()) +
                 " elements, more than " + std::to_string(bound));
            return nullptr;
        }
        return array;
    }

    const Value::Dict* element(const Value& value, const std::string& where) {
        const auto* object = value.asDict();
        if (!object) {
            fail(where + " is not an object");
        }
        return object;
    }

    bool checked_;
    std::optional<std::string> problem_;
    std::size_t endpoints_ = 0;
};

// A key for hashing an optional text: absent and empty differ.
std::string keyOf(const std::optional<std::string>& text) {
    return text ? "+" + *text : std::string("-");
}

std::string endpointKey(const std::optional<std::string>& fqdn,
                        const std::optional<std::string>& proto) {
    std::string key = keyOf(fqdn);
    key.push_back('\0');
    key += keyOf(proto);
    return key;
}

}  // namespace

plat::Result<DeviceDescription> readCheckedDeviceDescription(const Value::Dict& json) {
    Reader reader(true);
    auto description = reader.device(json);
    if (const auto& problem = reader.problem()) {
        return qlkErrorWithCode(-1, Value::Dict{{plat::kLocalizedDescriptionKey,
                                                 "The service's answer could not be read."},
                                                {"NSLocalizedFailureReason", *problem}});
    }
    return description;
}

DeviceDescription readDeviceDescription(const Value::Dict& json) {
    return Reader(false).device(json);
}

NetworkDescription readNetworkDescription(const Value::Dict& json) {
    return Reader(false).network(json, "the network");
}

TargetDescription readTargetDescription(const Value::Dict& json) {
    return Reader(false).target(json, "the target");
}

std::vector<TargetDescription> readTargetDescriptions(const Value::Array& json) {
    std::vector<TargetDescription> result;
    result.reserve(json.size());
    Reader reader(false);
    for (const auto& element : json) {
        if (const auto* object = element.asDict()) {
            result.push_back(reader.target(*object, "the target"));
        }
    }
    return result;
}

EndpointDescription readEndpointDescription(const Value::Dict& json) {
    return Reader(false).endpoint(json, "the endpoint");
}

std::shared_ptr<ClientDevice> applyDeviceDescription(const DeviceDescription& description,
                                                     QLKManagedObjectContext* context) {
    auto device = ClientDevice::deviceWithDeviceID(description.deviceID, true, context);
    if (device) {
        applyDeviceDescription(*device, description);
    }
    return device;
}

void applyDeviceDescription(ClientDevice& device, const DeviceDescription& description) {
    auto* context = device.context();
    if (!context) {
        return;
    }
    device.setDeviceID(description.deviceID);
    device.setApiVersion(description.apiVersion);
    device.setName(description.name);
    device.setPlatform(description.platform);
    device.setOsVersion(description.osVersion);
    device.setClientVersion(description.clientVersion);
    device.setLang(description.lang);

    std::unordered_set<std::string> listed;
    for (const auto& network : description.networks) {
        listed.insert(keyOf(network.networkID));
    }
    std::vector<std::shared_ptr<ClientNetwork>> list;
    for (const auto& network : device.networks()) {
        if (listed.count(keyOf(network->networkID()))) {
            list.push_back(network);
        } else {
            context->deleteObject(*network);
        }
    }
    for (const auto& network : description.networks) {
        auto record = ClientNetwork::networkWithNetworkID(network.networkID, true, context);
        if (record) {
            applyNetworkDescription(*record, network);
            list.push_back(std::move(record));
        }
    }
    device.setNetworks(list);
}

void applyNetworkDescription(ClientNetwork& network, const NetworkDescription& description) {
    auto* context = network.context();
    if (!context) {
        return;
    }
    network.setNetworkID(description.networkID);
    network.setName(description.name);
    network.setIsAuthorized(description.isAuthorized);

    const auto& certificateJSON = description.certificate;
    auto record = network.certificate();
    if (certificateJSON && !record) {
        network.setCertificate(
            ClientCertInfo::createCertificateFromJSON(*certificateJSON, context));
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
        if ((!same || renew) && !record->renew()) {
            logError("ClientNetwork",
                     !same ? "updateFromJSON: Device certificate serial is not equal to the one "
                             "from the API"
                           : "updateFromJSON: Renew key from the API is set to true");
            // The record, its key, items and files stay in use until a new certificate is stored
            // whole (the certificate generation replaces it then): a renewal that fails or is cut
            // short must not leave the network without a certificate. Marked, it is asked for
            // again at every refresh until then.
            record->setRenew(true);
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
        network.setCertificate(nullptr);
    }

    if (!description.targets) {
        return;
    }
    auto self = ManagedObject::as<ClientNetwork>(&network);
    const auto fresh = applyTargetDescriptions(*description.targets, self, context);
    std::unordered_set<const ManagedObject*> kept;
    for (const auto& target : fresh) {
        kept.insert(target.get());
    }
    // Every target that is not in the new list goes, also one that shares the id of a new one
    // without being it: nothing is left behind without a network. The new list is set first, so
    // that the ones that go have left it and deleting each does not search and renumber it.
    const auto before = network.targets();
    network.setTargets(fresh);
    for (const auto& target : before) {
        if (!kept.count(target.get())) {
            context->deleteObject(*target);
        }
    }
}

std::vector<std::shared_ptr<ClientTarget>> applyTargetDescriptions(
    const std::vector<TargetDescription>& descriptions,
    const std::shared_ptr<ClientNetwork>& network, QLKManagedObjectContext* context) {
    std::vector<std::shared_ptr<ClientTarget>> result;
    result.reserve(descriptions.size());
    std::unordered_set<const ClientTarget*> seen;
    for (const auto& description : descriptions) {
        auto target = ClientTarget::targetWithTargetID(description.targetID, true, context);
        if (!target) {
            continue;
        }
        applyTargetDescription(*target, description);
        if (seen.insert(target.get()).second) {
            target->setNetwork(network);
            result.push_back(std::move(target));
        }
    }
    return result;
}

void applyTargetDescription(ClientTarget& target, const TargetDescription& description) {
    auto* context = target.context();
    if (!context) {
        return;
    }
    target.setTargetID(description.targetID);
    target.setName(description.name);
    if (const auto& location = description.location) {
        target.setCity(location->city);
        target.setCountry(location->country);
        target.setContinent(location->continent);
        target.setRegion(location->region);
    }
    // The target's endpoints by key: the first of a key is the one kept, later ones go.
    const std::vector<ManagedObject*> before = target.objects(kTargetOpenVPNs);
    std::unordered_map<std::string, std::shared_ptr<ClientOpenVPN>> byKey;
    byKey.reserve(before.size() + description.openVPNs.size());
    for (auto* object : before) {
        auto endpoint = ManagedObject::as<ClientOpenVPN>(object);
        byKey.try_emplace(endpointKey(endpoint->fqdn(), endpoint->proto()), std::move(endpoint));
    }
    std::vector<std::shared_ptr<ClientOpenVPN>> fresh;
    fresh.reserve(description.openVPNs.size());
    std::unordered_set<const ManagedObject*> kept;
    for (const auto& endpoint : description.openVPNs) {
        auto& record = byKey[endpointKey(endpoint.fqdn, endpoint.proto)];
        if (!record) {
            record = std::static_pointer_cast<ClientOpenVPN>(context->insert(kEntityOpenVPN));
        }
        applyEndpointDescription(*record, endpoint);
        if (kept.insert(record.get()).second) {
            fresh.push_back(record);
        }
    }
    // Every endpoint that is not in the new list goes (not only those of a vanished host name:
    // an endpoint whose protocol changed would otherwise stay behind without a target). The new
    // list is set first, as for the targets.
    target.setOpenVPNs(fresh);
    for (auto* endpoint : before) {
        if (!kept.count(endpoint)) {
            context->deleteObject(*endpoint);
        }
    }
}

void applyEndpointDescription(ClientOpenVPN& endpoint, const EndpointDescription& description) {
    endpoint.setFqdn(description.fqdn);
    endpoint.setProto(description.proto);
    endpoint.setPort(description.port);
    endpoint.setCipher(description.cipher);
    endpoint.setDigest(description.digest);
}

}  // namespace velt
