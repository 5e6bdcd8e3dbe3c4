#include "device_description.h"

#include <algorithm>
#include <array>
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

// Where a part of the description is ("network 2, target 5, endpoint 0"): named only when a
// problem is reported, not for every part read.
struct Where {
    const char* base = nullptr;
    std::optional<std::size_t> network, target, endpoint;

    std::string text() const {
        std::string out = base ? base : "";
        const auto part = [&out](const char* name, std::optional<std::size_t> index) {
            if (index) {
                out += out.empty() ? "" : ", ";
                out += name;
                // Two appends: GCC 12 at -O3 warns wrongly (-Wrestrict) about a literal
                // prepended to a temporary string.
                out += ' ';
                out += std::to_string(*index);
            }
        };
        part("network", network);
        part("target", target);
        part("endpoint", endpoint);
        return out;
    }
};

// The non-null members of `json` named in `names`, found in one pass: the service's objects have
// a handful of members, and an import reads hundreds of thousands of them.
template <std::size_t N>
std::array<const Value*, N> membersOf(const Value::Dict& json,
                                      const std::array<std::string_view, N>& names) {
    std::array<const Value*, N> found{};
    for (const auto& [name, value] : json) {
        if (value.isNull()) {
            continue;
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (name == names[i]) {
                found[i] = &value;
                break;
            }
        }
    }
    return found;
}

DescribedText viewOf(const Value* member) {
    const auto* text = member ? member->asString() : nullptr;
    return text ? DescribedText(*text) : std::nullopt;
}

std::optional<std::string> copyOf(DescribedText text) {
    return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// One reading of a description. A checked reading keeps the first problem it meets (and stops
// reading); a lenient one reads what is missing or of another type as absent.
class Reader {
  public:
    explicit Reader(bool checked) : checked_(checked) {}

    const std::optional<std::string>& problem() const { return problem_; }

    DeviceDescription device(const Value::Dict& json) {
        DeviceDescription d;
        const Where device{"the device"};
        d.deviceID = copyOf(id(nonNullMember(json, "device_id"), "device_id", device));
        d.apiVersion = stringMember(json, "api_version");
        d.name = stringMember(json, "name");
        d.platform = stringMember(json, "platform");
        d.osVersion = stringMember(json, "os_version");
        d.clientVersion = stringMember(json, "client_version");
        d.lang = stringMember(json, "lang");
        if (const auto* networks = list(nonNullMember(json, "networks"), "networks", device,
                                        QLKCoreDataManager::kMaxNetworksPerDevice)) {
            d.networks.reserve(networks->size());
            for (std::size_t i = 0; i < networks->size() && !problem_; ++i) {
                const Where where{nullptr, i, {}, {}};
                if (const auto* object = element((*networks)[i], where)) {
                    d.networks.push_back(network(*object, where));
                }
            }
        }
        return d;
    }

    NetworkDescription network(const Value::Dict& json, const Where& where) {
        NetworkDescription n;
        n.networkID = copyOf(id(nonNullMember(json, "network_id"), "network_id", where));
        n.name = stringMember(json, "name");
        n.isAuthorized = boolMember(json, "is_authorized");
        if (const auto* certificate = nonNullMember(json, "certificate")) {
            if (const auto* object = certificate->asDict()) {
                n.certificate = *object;
            } else {
                fail(where.text() + ": \"certificate\" is not an object");
            }
        }
        // Without the list (a lenient reading) the stored targets are kept.
        if (const auto* targets = list(nonNullMember(json, "targets"), "targets", where,
                                       QLKCoreDataManager::kMaxTargetsPerNetwork)) {
            n.targets.emplace();
            n.targets->reserve(targets->size());
            for (std::size_t i = 0; i < targets->size() && !problem_; ++i) {
                Where at = where;
                at.target = i;
                if (const auto* object = element((*targets)[i], at)) {
                    n.targets->push_back(target(*object, at));
                }
            }
        }
        return n;
    }

    TargetDescription target(const Value::Dict& json, const Where& where) {
        static constexpr std::array<std::string_view, 4> kMembers = {"target_id", "name",
                                                                     "location", "openvpn"};
        static constexpr std::array<std::string_view, 4> kPlace = {"city", "country", "continent",
                                                                   "region"};
        const auto [targetID, name, place, openvpn] = membersOf(json, kMembers);
        TargetDescription t;
        t.targetID = id(targetID, "target_id", where);
        t.name = viewOf(name);
        if (const auto* location = place ? place->asDict() : nullptr) {
            const auto [city, country, continent, region] = membersOf(*location, kPlace);
            t.location = LocationDescription{viewOf(city), viewOf(country), viewOf(continent),
                                             viewOf(region)};
        }
        if (const auto* endpoints =
                list(openvpn, "openvpn", where, QLKCoreDataManager::kMaxEndpointsPerTarget)) {
            endpoints_ += endpoints->size();
            if (checked_ && endpoints_ > QLKCoreDataManager::kMaxEndpointsPerDevice) {
                fail("more than " + std::to_string(QLKCoreDataManager::kMaxEndpointsPerDevice) +
                     " endpoints");
                return t;
            }
            t.openVPNs.reserve(endpoints->size());
            for (std::size_t i = 0; i < endpoints->size() && !problem_; ++i) {
                Where at = where;
                at.endpoint = i;
                if (const auto* object = element((*endpoints)[i], at)) {
                    t.openVPNs.push_back(endpoint(*object, at));
                }
            }
        }
        return t;
    }

    EndpointDescription endpoint(const Value::Dict& json, const Where& where) {
        static constexpr std::array<std::string_view, 5> kMembers = {"fqdn", "proto", "port",
                                                                     "cipher", "digest"};
        const auto [fqdn, proto, port, cipher, digest] = membersOf(json, kMembers);
        EndpointDescription e;
        e.fqdn = id(fqdn, "fqdn", where);
        e.proto = viewOf(proto);
        const auto number = port ? port->intValue() : std::nullopt;
        if (number) {
            e.port = static_cast<std::int32_t>(*number);
        }
        e.cipher = viewOf(cipher);
        e.digest = viewOf(digest);
        return e;
    }

  private:
    void fail(std::string text) {
        if (checked_ && !problem_) {
            problem_ = std::move(text);
        }
    }

    // A key of a record (the member `key`, non-null): a checked reading needs a non-empty text.
    DescribedText id(const Value* member, const char* key, const Where& where) {
        auto text = viewOf(member);
        if (!text || text->empty()) {
            fail(where.text() + " has no \"" + key + "\"");
        }
        return text;
    }

    const Value::Array* list(const Value* member, const char* key, const Where& where,
                             std::size_t bound) {
        const auto* array = member ? member->asArray() : nullptr;
        if (!member) {
            fail(where.text() + " has no \"" + key + "\" list");
        } else if (!array) {
            fail(where.text() + ": \"" + key + "\" is not a list");
        } else if (checked_ && array->size() > bound) {
            fail(where.text() + ": \"" + key + "\" has " + std::to_string(array->size()) +
                 " elements, more than " + std::to_string(bound));
            return nullptr;
        }
        return array;
    }

    const Value::Dict* element(const Value& value, const Where& where) {
        const auto* object = value.asDict();
        if (!object) {
            fail(where.text() + " is not an object");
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

// An endpoint's key: host name and protocol (absent and empty differ).
struct EndpointKey {
    std::optional<std::string_view> fqdn;
    std::optional<std::string_view> proto;
    bool operator==(const EndpointKey&) const = default;
};

struct EndpointKeyHash {
    std::size_t operator()(const EndpointKey& key) const {
        const std::hash<std::string_view> hash;
        const std::size_t a = key.fqdn ? hash(*key.fqdn) : 0x9e3779b9u;
        const std::size_t b = key.proto ? hash(*key.proto) : 0x7f4a7c15u;
        return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
    }
};

// Positions by endpoint key, the first position of a key kept. A target has a few endpoints:
// those are searched in a list; a large set gets a hash table.
class EndpointIndex {
  public:
    explicit EndpointIndex(std::size_t expected) : hashed_(expected > kListed) {
        if (hashed_) {
            table_.reserve(expected);
        }
    }
    void add(const EndpointKey& key, std::size_t position) {
        if (!hashed_ && list_.size() == kListed) {
            hashed_ = true;
            for (const auto& [listedKey, listedAt] : list_) {
                table_.try_emplace(listedKey, listedAt);
            }
            list_.clear();
        }
        if (hashed_) {
            table_.try_emplace(key, position);
        } else if (!find(key)) {
            list_.emplace_back(key, position);
        }
    }
    std::optional<std::size_t> find(const EndpointKey& key) const {
        if (hashed_) {
            const auto found = table_.find(key);
            return found == table_.end() ? std::nullopt : std::optional(found->second);
        }
        for (const auto& [listedKey, at] : list_) {
            if (listedKey == key) {
                return at;
            }
        }
        return std::nullopt;
    }

  private:
    static constexpr std::size_t kListed = 16;
    bool hashed_;
    std::vector<std::pair<EndpointKey, std::size_t>> list_;
    std::unordered_map<EndpointKey, std::size_t, EndpointKeyHash> table_;
};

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
    return Reader(false).network(json, Where{"the network"});
}

TargetDescription readTargetDescription(const Value::Dict& json) {
    return Reader(false).target(json, Where{"the target"});
}

std::vector<TargetDescription> readTargetDescriptions(const Value::Array& json) {
    std::vector<TargetDescription> result;
    result.reserve(json.size());
    Reader reader(false);
    for (const auto& element : json) {
        if (const auto* object = element.asDict()) {
            result.push_back(reader.target(*object, Where{"the target"}));
        }
    }
    return result;
}

EndpointDescription readEndpointDescription(const Value::Dict& json) {
    return Reader(false).endpoint(json, Where{"the endpoint"});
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
    // Every target that is not in the new list goes, also one that shares the id of a new one
    // without being it: nothing is left behind without a network. The new list is set first, so
    // that the ones that go have left it (their network is nil now: no search of tens of
    // thousands of targets tells them apart) and deleting each does not search and renumber it.
    // The context holds the targets until they are deleted; those that go are held from then on.
    const std::vector<ManagedObject*> before = network.objects(kNetworkTargets);
    network.setTargets(fresh);
    std::vector<std::shared_ptr<ManagedObject>> gone;
    for (auto* target : before) {
        if (target->object(kTargetNetwork) != &network) {
            gone.push_back(target->shared_from_this());
        }
    }
    for (const auto& target : gone) {
        context->deleteObject(*target);
    }
}

std::vector<std::shared_ptr<ClientTarget>> applyTargetDescriptions(
    const std::vector<TargetDescription>& descriptions,
    const std::shared_ptr<ClientNetwork>& network, QLKManagedObjectContext* context) {
    std::vector<std::shared_ptr<ClientTarget>> result;
    result.reserve(descriptions.size());
    for (const auto& description : descriptions) {
        auto target = ClientTarget::targetWithTargetID(copyOf(description.targetID), true, context);
        if (!target) {
            continue;
        }
        applyTargetDescription(*target, description);
        // A target listed again is already in the network (setting it again changes nothing).
        target->setNetwork(network);
        result.push_back(std::move(target));
    }
    // A repeated id keeps its first place; found by a sorted copy rather than a hash set of
    // tens of thousands of targets.
    std::vector<const ClientTarget*> sorted;
    sorted.reserve(result.size());
    for (const auto& target : result) {
        sorted.push_back(target.get());
    }
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        std::unordered_set<const ClientTarget*> seen;
        std::erase_if(result,
                      [&](const auto& target) { return !seen.insert(target.get()).second; });
    }
    return result;
}

void applyTargetDescription(ClientTarget& target, const TargetDescription& description) {
    auto* context = target.context();
    if (!context) {
        return;
    }
    setString(target, kTargetTargetID, description.targetID);
    setString(target, kTargetName, description.name);
    if (const auto& location = description.location) {
        setString(target, kTargetCity, location->city);
        setString(target, kTargetCountry, location->country);
        setString(target, kTargetContinent, location->continent);
        setString(target, kTargetRegion, location->region);
    }
    // The target's endpoints by key: the first of a key is the one kept, later ones go. The keys
    // are views of the stored texts and of the description's, which outlive this function.
    const std::vector<ManagedObject*> before = target.objects(kTargetOpenVPNs);
    EndpointIndex stored(before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        stored.add({before[i]->text(kOpenVPNFqdn), before[i]->text(kOpenVPNProto)}, i);
    }
    std::vector<char> kept(before.size(), 0);
    // The context holds every endpoint here (read or inserted): plain pointers do.
    std::vector<ManagedObject*> fresh;
    fresh.reserve(description.openVPNs.size());
    // Endpoints new to the target, by key, for a description that lists a key twice.
    EndpointIndex made(description.openVPNs.size());
    for (const auto& endpoint : description.openVPNs) {
        const EndpointKey key{endpoint.fqdn, endpoint.proto};
        ManagedObject* record = nullptr;
        if (const auto at = stored.find(key)) {
            record = before[*at];
            if (!kept[*at]) {
                kept[*at] = 1;
                fresh.push_back(record);
            }
        } else if (const auto again = made.find(key)) {
            record = fresh[*again];
        } else {
            record = context->insert(kEntityOpenVPN).get();
            made.add(key, fresh.size());
            fresh.push_back(record);
        }
        applyEndpointDescription(static_cast<ClientOpenVPN&>(*record), endpoint);
    }
    // Every endpoint that is not in the new list goes (not only those of a vanished host name:
    // an endpoint whose protocol changed would otherwise stay behind without a target). The new
    // list is set first, as for the targets.
    target.setObjects(kTargetOpenVPNs, fresh);
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (!kept[i]) {
            context->deleteObject(*before[i]);
        }
    }
}

void applyEndpointDescription(ClientOpenVPN& endpoint, const EndpointDescription& description) {
    setString(endpoint, kOpenVPNFqdn, description.fqdn);
    setString(endpoint, kOpenVPNProto, description.proto);
    endpoint.setPort(description.port);
    setString(endpoint, kOpenVPNCipher, description.cipher);
    setString(endpoint, kOpenVPNDigest, description.digest);
}

}  // namespace velt
