/*
 * Keeps the service's device, its networks, their certificate records and targets, and each
 * target's OpenVPN and IKEv2 endpoints as records in a managed object context, and declares their
 * object model. Attributes pass through helpers that convert optional strings and string lists to
 * plat::Value and back, relationships through manyOf, firstOf and setMany. JSON flows from
 * ClientDevice::setDeviceFromJSON down through networks and targets to OpenVPN endpoints; records
 * are found by key or inserted, and those absent from the new JSON are deleted (targets only when
 * a "targets" array is given). Network and certificate prepareForDeletion hooks remove key pairs,
 * keychain items and files no surviving record uses.
 */
#include "qlnkit/QLKClientModel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "client_model_schema.h"
#include "qlnkit/QLKAccountStatus.h"
#include "qlnkit/QLKCertificates.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKLogger.h"
#include "qlnkit/QLKRevocationLists.h"
#include "velt/hex.h"

namespace velt {

using namespace client_model;
using plat::ManagedObject;
using plat::Value;

namespace {

// Null-safe member read without copying (a device's "networks" array can be large). The
// service's objects have a handful of members: a scan that compares lengths first beats the
// tree's ordered compares there.
const Value* member(const Value::Dict& json, std::string_view key) {
    // Both paths treat a member holding null like a missing one, so {"name": null} and {} both
    // give nullptr. Up to 8 members are scanned in order, with the cheap length compare before the
    // text compare; larger dicts use the dict's own find.
    if (json.size() <= 8) {
        for (const auto& [name, value] : json) {
            if (name.size() == key.size() && name == key) {
                return value.isNull() ? nullptr : &value;
            }
        }
        return nullptr;
    }
    const auto found = json.find(key);
    return found == json.end() || found->second.isNull() ? nullptr : &found->second;
}

// Copies the text only when the member is a string: a number, bool, dict or array under the key
// gives nullopt, the same as a missing key.
std::optional<std::string> textOf(const Value::Dict& json, std::string_view key) {
    const auto* value = member(json, key);
    const auto* text = value ? value->asString() : nullptr;
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// nullptr when the key is missing, null, or holds something other than a dict.
const Value::Dict* dictOf(const Value::Dict& json, std::string_view key) {
    const auto* value = member(json, key);
    return value ? value->asDict() : nullptr;
}

// nullptr when the key is missing, null, or not an array; ClientNetwork::updateFromJSON uses that
// to leave targets alone when "targets" is not an array.
const Value::Array* arrayOf(const Value::Dict& json, std::string_view key) {
    const auto* value = member(json, key);
    return value ? value->asArray() : nullptr;
}

// A missing or null member is false; otherwise boolValueOf decides.
bool flagOf(const Value::Dict& json, std::string_view key) {
    const auto* value = member(json, key);
    return value && boolValueOf(*value);
}

// A stored value that is not a string, such as an unset attribute, reads as nullopt.
std::optional<std::string> stringValue(const ManagedObject& object, std::size_t attribute) {
    const auto* text = object.value(attribute).asString();
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// nullopt stores a default Value, clearing the attribute instead of keeping the old text; the JSON
// updates below go through this, so a key the service drops clears its field.
void setString(ManagedObject& object, std::size_t attribute, std::optional<std::string> value) {
    object.setValue(attribute, value ? Value(std::move(*value)) : Value());
}

// Non-string elements are skipped, so ["a", 3, "b"] reads as ["a", "b"]. An attribute that is not
// an array gives nullopt while an empty array gives an empty list, a difference
// needsToGenerateCertificate depends on.
std::optional<QLKStrings> stringsValue(const ManagedObject& object, std::size_t attribute) {
    const auto* array = object.value(attribute).asArray();
    if (!array) {
        return std::nullopt;
    }
    QLKStrings strings;
    for (const auto& element : *array) {
        if (const auto* text = element.asString()) {
            strings.push_back(*text);
        }
    }
    return strings;
}

// nullopt clears the attribute; otherwise the owned strings are moved into a fresh Value array in
// the same order.
void setStrings(ManagedObject& object, std::size_t attribute, std::optional<QLKStrings> value) {
    if (!value) {
        object.setValue(attribute, Value());
        return;
    }
    Value::Array array;
    array.reserve(value->size());
    for (auto& text : *value) {
        array.emplace_back(std::move(text));
    }
    object.setValue(attribute, Value(std::move(array)));
}

// Turns each related object into T with ManagedObject::as<T>, in the order objects() returns them,
// one entry per related object.
template <class T>
std::vector<std::shared_ptr<T>> manyOf(const ManagedObject& object, std::size_t relationship) {
    std::vector<std::shared_ptr<T>> result;
    const auto& members = object.objects(relationship);
    result.reserve(members.size());
    for (auto* member : members) {
        result.push_back(ManagedObject::as<T>(member));
    }
    return result;
}

// nullptr for an empty relationship.
template <class T>
std::shared_ptr<T> firstOf(const ManagedObject& object, std::size_t relationship) {
    const auto& members = object.objects(relationship);
    return members.empty() ? nullptr : ManagedObject::as<T>(members.front());
}

template <class T>
void setMany(ManagedObject& object, std::size_t relationship,
             const std::vector<std::shared_ptr<T>>& members) {
    // setObjects takes raw pointers, so the shared pointers are only read here; the vector order
    // is passed on unchanged.
    std::vector<ManagedObject*> raw;
    raw.reserve(members.size());
    for (const auto& member : members) {
        raw.push_back(member.get());
    }
    object.setObjects(relationship, raw);
}

// static_pointer_cast does no check: every object must already be a T, as the model's per-entity
// factory makes records of T's entity.
template <class T>
std::vector<std::shared_ptr<T>> typed(std::vector<std::shared_ptr<ManagedObject>> objects) {
    std::vector<std::shared_ptr<T>> result;
    result.reserve(objects.size());
    for (auto& object : objects) {
        result.push_back(std::static_pointer_cast<T>(std::move(object)));
    }
    return result;
}

// Records of `entity` whose text attribute is exactly `id` (nil matches nil).
std::vector<std::shared_ptr<ManagedObject>> withText(QLKManagedObjectContext* context,
                                                     Entity entity, std::size_t attribute,
                                                     const std::optional<std::string>& id) {
    // A null context yields no matches; a nullopt id is sent as a null Value, so it finds records
    // whose attribute is unset.
    return context ? context->fetch(entity, attribute, id ? Value(*id) : Value())
                   : std::vector<std::shared_ptr<ManagedObject>>{};
}

// The first record of the key; the others of the same key are deleted.
template <class T>
std::shared_ptr<T> keepFirst(std::vector<std::shared_ptr<ManagedObject>> matches,
                             QLKManagedObjectContext* context) {
    // Precondition: context is non-null whenever there is more than one match, since every match
    // after the first is deleted through it. Example: three devices with id "d1" give back the
    // first fetched and delete the other two.
    if (matches.empty()) {
        return nullptr;
    }
    for (std::size_t i = 1; i < matches.size(); ++i) {
        context->deleteObject(*matches[i]);
    }
    return std::static_pointer_cast<T>(matches.front());
}

// Log text shows nullopt as "(null)".
std::string optionalText(const std::optional<std::string>& text) {
    return text ? *text : "(null)";
}

void logError(const char* className, const std::string& text) {
    QLKLogger::logOfType(QLKLogger::kError, className, text);
}

// Key-matched endpoint of `target`: the first is kept, later duplicates of the same key deleted.
template <class T, class Matches>
std::shared_ptr<T> endpointOf(const std::shared_ptr<ClientTarget>& target, std::size_t relationship,
                              QLKManagedObjectContext* context, Matches matches) {
    // Only the target's own endpoints are searched, so the same key under another target is never
    // matched; a null or invalid target gives no match and so nullptr. shared_from_this requires
    // each endpoint to be held by a shared_ptr.
    std::vector<std::shared_ptr<ManagedObject>> found;
    if (target && target->isValid()) {
        for (auto* endpoint : target->objects(relationship)) {
            if (matches(*endpoint)) {
                found.push_back(endpoint->shared_from_this());
            }
        }
    }
    return keepFirst<T>(std::move(found), context);
}

}  // namespace

std::vector<std::shared_ptr<ManagedObject>> fetchAllManagedObjectsWithName(
    const std::string& entityName, QLKManagedObjectContext* context) {
    // No attribute filter: every record of the entity.
    return fetchObjectsWithEntityName(entityName, std::nullopt, Value(), context);
}

std::vector<std::shared_ptr<ManagedObject>> fetchObjectsWithEntityName(
    const std::string& entityName, const std::optional<std::string>& attribute, const Value& equals,
    QLKManagedObjectContext* context) {
    // A null context returns nothing and logs nothing.
    if (!context) {
        return {};
    }
    const auto entity = context->model().entityIndex(entityName);
    // An entity or attribute the model does not declare is logged at debug level and gives the
    // same empty result as a fetch with no matches.
    if (!entity || (attribute && !context->model().attributeIndex(*entity, *attribute))) {
        QLKOSXLogger::shared().debug("Could not fetch {} entities with error: {}", entityName,
                                     "no such entity or attribute in the model");
        return {};
    }
    return context->execute({entityName, attribute, equals});
}

// except is compared by address, so only that exact object is spared; nullptr spares none. Nothing
// happens without a context.
void deleteAllManagedObjects(const std::vector<std::shared_ptr<ManagedObject>>& objects,
                             const ManagedObject* except, QLKManagedObjectContext* context) {
    if (!context) {
        return;
    }
    for (const auto& object : objects) {
        if (object.get() != except) {
            context->deleteObject(*object);
        }
    }
}

// ---- ClientDevice ----

plat::FetchRequest ClientDevice::fetchRequest() {
    // No attribute and a null value: the request matches every record of the entity. The other
    // entities' fetchRequest methods build the same request for their own entity.
    return {kEntityName, std::nullopt, Value()};
}

std::optional<std::string> ClientDevice::apiVersion() const {
    return stringValue(*this, kDeviceApiVersion);
}
std::optional<std::string> ClientDevice::clientVersion() const {
    return stringValue(*this, kDeviceClientVersion);
}
std::optional<std::string> ClientDevice::deviceID() const {
    return stringValue(*this, kDeviceDeviceID);
}
std::optional<std::string> ClientDevice::lang() const {
    return stringValue(*this, kDeviceLang);
}
std::optional<std::string> ClientDevice::name() const {
    return stringValue(*this, kDeviceName);
}
std::optional<std::string> ClientDevice::osVersion() const {
    return stringValue(*this, kDeviceOsVersion);
}
std::optional<std::string> ClientDevice::platform() const {
    return stringValue(*this, kDevicePlatform);
}
void ClientDevice::setApiVersion(std::optional<std::string> v) {
    setString(*this, kDeviceApiVersion, std::move(v));
}
void ClientDevice::setClientVersion(std::optional<std::string> v) {
    setString(*this, kDeviceClientVersion, std::move(v));
}
void ClientDevice::setDeviceID(std::optional<std::string> v) {
    setString(*this, kDeviceDeviceID, std::move(v));
}
void ClientDevice::setLang(std::optional<std::string> v) {
    setString(*this, kDeviceLang, std::move(v));
}
void ClientDevice::setName(std::optional<std::string> v) {
    setString(*this, kDeviceName, std::move(v));
}
void ClientDevice::setOsVersion(std::optional<std::string> v) {
    setString(*this, kDeviceOsVersion, std::move(v));
}
void ClientDevice::setPlatform(std::optional<std::string> v) {
    setString(*this, kDevicePlatform, std::move(v));
}

std::vector<std::shared_ptr<ClientNetwork>> ClientDevice::networks() const {
    // Copies the relationship into shared pointers; changing the returned vector does not change
    // the device until setNetworks is called.
    return manyOf<ClientNetwork>(*this, kDeviceNetworks);
}
std::shared_ptr<ClientNetwork> ClientDevice::firstNetwork() const {
    return firstOf<ClientNetwork>(*this, kDeviceNetworks);
}
void ClientDevice::setNetworks(const std::vector<std::shared_ptr<ClientNetwork>>& networks) {
    setMany(*this, kDeviceNetworks, networks);
}

std::shared_ptr<ClientDevice> ClientDevice::deviceWithDeviceID(const std::optional<std::string>& id,
                                                               bool createIfNecessary,
                                                               QLKManagedObjectContext* context) {
    // A null context gives nullptr before any lookup.
    if (!context) {
        return nullptr;
    }
    // Every device with this id after the first is deleted, so at most one of that id remains and
    // is returned.
    auto found =
        keepFirst<ClientDevice>(withText(context, kEntityDevice, kDeviceDeviceID, id), context);
    // An existing device is returned even when createIfNecessary is set; without it a miss returns
    // nullptr and the store is untouched.
    if (found || !createIfNecessary) {
        return found;
    }
    // The store holds one device: a new id replaces the old device with everything it had.
    deleteAllManagedObjects(fetchAllManagedObjectsWithName(kEntityName, context), nullptr, context);
    // Example: the store holds device "d1" and "d2" is asked for with createIfNecessary: "d1" is
    // deleted, and by the model's cascade its networks with it, then "d2" is inserted holding only
    // its id.
    auto device = std::static_pointer_cast<ClientDevice>(context->insert(kEntityDevice));
    device->setDeviceID(id);
    return device;
}

std::shared_ptr<ClientDevice> ClientDevice::createOrUpdateDeviceFromJSON(
    const Value::Dict& json, QLKManagedObjectContext* context) {
    // The id comes from "device_id"; a JSON without one looks up a device whose id is unset and,
    // finding none, replaces the stored device with a new one.
    auto device = deviceWithDeviceID(textOf(json, "device_id"), true, context);
    if (device) {
        device->setDeviceFromJSON(json);
    }
    return device;
}

std::shared_ptr<ClientDevice> ClientDevice::createDeviceFromJSON(const Value::Dict& json,
                                                                 QLKManagedObjectContext* context) {
    // Same path as createOrUpdateDeviceFromJSON: an existing device of that id is updated, not
    // duplicated.
    return createOrUpdateDeviceFromJSON(json, context);
}

std::shared_ptr<ClientDevice> ClientDevice::firstAvailableDevice(QLKManagedObjectContext* context) {
    auto all = fetchAllManagedObjectsWithName(kEntityName, context);
    // Front of the unfiltered fetch, or nullptr when there is no device.
    return all.empty() ? nullptr : std::static_pointer_cast<ClientDevice>(all.front());
}

void ClientDevice::setDeviceFromJSON(const Value::Dict& json) {
    auto* context = this->context();
    // A device with no context gets no changes at all, not even to its attributes.
    if (!context) {
        return;
    }
    // Each missing key clears its attribute, so the stored device mirrors the latest JSON rather
    // than merging with it.
    setDeviceID(textOf(json, "device_id"));
    setApiVersion(textOf(json, "api_version"));
    setName(textOf(json, "name"));
    setPlatform(textOf(json, "platform"));
    setOsVersion(textOf(json, "os_version"));
    setClientVersion(textOf(json, "client_version"));
    setLang(textOf(json, "lang"));

    // A missing "networks" is handled as an empty list, so every current network is then deleted.
    static const Value::Array kNone;
    const auto* array = arrayOf(json, "networks");
    const auto& elements = array ? *array : kNone;
    // Elements that are not objects are ignored both for keeping and for creating networks.
    std::vector<const Value::Dict*> objects;
    for (const auto& element : elements) {
        if (const auto* object = element.asDict()) {
            objects.push_back(object);
        }
    }

    std::vector<std::shared_ptr<ClientNetwork>> list;
    // A current network survives only when some JSON object carries its network_id; ids compare as
    // optionals, so a network without id survives when some object lacks "network_id". The check
    // costs networks times objects textOf calls.
    for (const auto& network : networks()) {
        const auto id = network->networkID();
        const bool listed = std::any_of(objects.begin(), objects.end(), [&](const auto* object) {
            return textOf(*object, "network_id") == id;
        });
        if (listed) {
            list.push_back(network);
        } else {
            context->deleteObject(*network);
        }
    }
    // networkFromJSON looks the id up across the whole store, not only this device's networks,
    // updates what it finds and inserts what is missing.
    for (const auto* object : objects) {
        auto network = ClientNetwork::networkFromJSON(*object, context);
        if (network) {
            list.push_back(std::move(network));
        }
    }
    setNetworks(list);
}

// One labelled line per attribute, then each network's own log nested between brackets; nullopt
// attributes print as "(null)".
std::string ClientDevice::log() const {
    std::string text = "---ClientDevice\n";
    text += "Name: " + optionalText(name()) + "\n";
    text += "Device ID: " + optionalText(deviceID()) + "\n";
    text += "API Version: " + optionalText(apiVersion()) + "\n";
    text += "Client Version: " + optionalText(clientVersion()) + "\n";
    text += "Lang: " + optionalText(lang()) + "\n";
    text += "Platform: " + optionalText(platform()) + "\n";
    text += "OS Version: " + optionalText(osVersion()) + "\n";
    text += "Networks: [\n";
    for (const auto& network : networks()) {
        text += network->log() + "\n";
    }
    text += "]\n";
    return text;
}

// ---- ClientNetwork ----

plat::FetchRequest ClientNetwork::fetchRequest() {
    return {kEntityName, std::nullopt, Value()};
}

bool ClientNetwork::isAuthorized() const {
    // Unset or non-bool values read as false.
    const auto* flag = value(kNetworkIsAuthorized).asBool();
    return flag && *flag;
}
std::optional<std::string> ClientNetwork::name() const {
    return stringValue(*this, kNetworkName);
}
std::optional<std::string> ClientNetwork::networkID() const {
    return stringValue(*this, kNetworkNetworkID);
}
void ClientNetwork::setIsAuthorized(bool v) {
    setValue(kNetworkIsAuthorized, Value(v));
}
void ClientNetwork::setName(std::optional<std::string> v) {
    setString(*this, kNetworkName, std::move(v));
}
void ClientNetwork::setNetworkID(std::optional<std::string> v) {
    setString(*this, kNetworkNetworkID, std::move(v));
}

std::shared_ptr<ClientCertInfo> ClientNetwork::certificate() const {
    // nullptr when the network has no certificate record.
    return as<ClientCertInfo>(object(kNetworkCertificate));
}
void ClientNetwork::setCertificate(const std::shared_ptr<ClientCertInfo>& certificate) {
    setObject(kNetworkCertificate, certificate.get());
}
std::shared_ptr<ClientDevice> ClientNetwork::device() const {
    return as<ClientDevice>(object(kNetworkDevice));
}
void ClientNetwork::setDevice(const std::shared_ptr<ClientDevice>& device) {
    setObject(kNetworkDevice, device.get());
}
std::vector<std::shared_ptr<ClientTarget>> ClientNetwork::targets() const {
    return manyOf<ClientTarget>(*this, kNetworkTargets);
}
std::shared_ptr<ClientTarget> ClientNetwork::firstTarget() const {
    return firstOf<ClientTarget>(*this, kNetworkTargets);
}
void ClientNetwork::setTargets(const std::vector<std::shared_ptr<ClientTarget>>& targets) {
    setMany(*this, kNetworkTargets, targets);
}

std::shared_ptr<ClientNetwork> ClientNetwork::networkWithNetworkID(
    const std::optional<std::string>& id, bool createIfNecessary,
    QLKManagedObjectContext* context) {
    // A null context gives nullptr before any lookup.
    if (!context) {
        return nullptr;
    }
    // Searches every network in the store, not just one device's, and deletes all but the first of
    // that id.
    auto found =
        keepFirst<ClientNetwork>(withText(context, kEntityNetwork, kNetworkNetworkID, id), context);
    if (found || !createIfNecessary) {
        return found;
    }
    // The new network holds only its id; it joins a device when that device's setNetworks lists
    // it.
    auto network = std::static_pointer_cast<ClientNetwork>(context->insert(kEntityNetwork));
    network->setNetworkID(id);
    return network;
}

std::shared_ptr<ClientNetwork> ClientNetwork::networkFromJSON(const Value::Dict& json,
                                                              QLKManagedObjectContext* context) {
    auto network = networkWithNetworkID(textOf(json, "network_id"), true, context);
    if (network) {
        network->updateFromJSON(json, context);
    }
    return network;
}

void ClientNetwork::updateFromJSON(const Value::Dict& json, QLKManagedObjectContext* context) {
    // No context, or a record no longer valid: nothing is updated.
    if (!context || !isValid()) {
        return;
    }
    setNetworkID(textOf(json, "network_id"));
    setName(textOf(json, "name"));
    // A missing "is_authorized" stores false, since flagOf returns false for it.
    setIsAuthorized(flagOf(json, "is_authorized"));

    // Four cases follow: certificate in JSON and none stored creates one; both present compares
    // serials; stored but absent from JSON deletes it; neither leaves things as they are.
    const auto* certificateJSON = dictOf(json, "certificate");
    auto record = certificate();
    if (certificateJSON && !record) {
        // createCertificateFromJSON finds or inserts by serial across the store, so a record
        // already held under that serial is reused and overwritten from the JSON.
        setCertificate(ClientCertInfo::createCertificateFromJSON(*certificateJSON, context));
    } else if (certificateJSON && record) {
        // Letter case does not make two serials differ (else an upper-case serial from the
        // service would throw the certificate away at every refresh).
        auto serial = textOf(*certificateJSON, "serial");
        if (serial) {
            // Example: "0A1B" from the service becomes "0a1b" before the compare.
            std::transform(serial->begin(), serial->end(), serial->begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        }
        // A match needs both serials present; a stored record without serial never matches and is
        // deleted below.
        const bool same = serial && record->serial() && *serial == record->serialHex();
        const bool renew = flagOf(*certificateJSON, "renew");
        // Example: the same serial with "renew": true still deletes the record.
        if (!same || renew) {
            logError("ClientNetwork",
                     !same ? "updateFromJSON: Device certificate serial is not equal to the one "
                             "from the API"
                           : "updateFromJSON: Renew key from the API is set to true");
            // Only the old record is deleted here; nothing built from this JSON is stored in this
            // branch.
            context->deleteObject(*record);
            // The deletion is saved at once; a failed save is only logged and the update goes on.
            if (auto error = context->save()) {
                logError("ClientNetwork",
                         "updateFromJSON: There was an error trying to save context " +
                             error->localizedDescription());
            }
        }
    } else if (record) {
        // The service lists no certificate: the record is deleted and the relationship cleared,
        // without a save.
        logError("ClientNetwork",
                 "updateFromJSON: There's no certificate in the API, Delete Current Certificate " +
                     record->serialHex());
        context->deleteObject(*record);
        setCertificate(nullptr);
    }

    // A missing or non-array "targets" leaves the current targets untouched, unlike "networks" and
    // "openvpn", whose absence deletes everything under them.
    if (const auto* targetsJSON = arrayOf(json, "targets")) {
        // as<ClientNetwork>(this) needs this network to be held by a shared_ptr; targetsFromJSON
        // attaches each target to it.
        auto self = as<ClientNetwork>(this);
        const auto fresh = ClientTarget::targetsFromJSON(*targetsJSON, self, context);
        // Addresses of the new targets, so the pass below tests membership in constant time.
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
            // Membership is by address, not by target id.
            if (!kept.count(target.get())) {
                context->deleteObject(*target);
            }
        }
        setTargets(fresh);
    }
}

std::string ClientNetwork::log() const {
    const auto record = certificate();
    std::string text = "---ClientNetwork\n";
    text += "Name: " + optionalText(name()) + "\n";
    text += "Network ID: " + optionalText(networkID()) + "\n";
    // The certificate's own log is nested in brackets, or "(null)" when there is none.
    text += "ClientCertInfo: [" + (record ? record->log() : std::string("(null)")) + "]\n";
    text += "Targets: [\n";
    for (const auto& target : targets()) {
        text += target->log() + "\n";
    }
    text += "]\n";
    return text;
}

std::optional<std::string> ClientNetwork::keyPairName() const {
    // The device id comes from the owning device, falling back to QLKDeviceCredentials when the
    // network has no device or the device has no id.
    auto deviceID = [&]() -> std::optional<std::string> {
        const auto owner = device();
        auto id = owner ? owner->deviceID() : std::nullopt;
        return id ? id : QLKDeviceCredentials::credentials().deviceID();
    }();
    const auto network = networkID();
    if (!deviceID || !network) {
        return std::nullopt;
    }
    // Example: device "d1" and network "n7" give "d1.n7"; either id missing gives nullopt.
    return *deviceID + "." + *network;
}

std::unique_ptr<QLKRSAKeyPair> ClientNetwork::rsaKeyPair(bool generateIfNeeded) const {
    const auto name = keyPairName();
    // Without a name there is no pair to look up, and nothing is generated.
    if (!name) {
        return nullptr;
    }
    auto pair = QLKRSAKeyPair::keyPairWithName(*name);
    // Generates only when asked and when the pair has no key; otherwise the pair is returned as
    // found, possibly without a key.
    if (generateIfNeeded && !pair->hasKey()) {
        pair->generate();
    }
    return pair;
}

void ClientNetwork::deleteKeyPair() {
    // Logs each step; erase runs only when hasKey reports a key, and a missing name or key ends
    // with an info line, not an error.
    QLKLogger::logOfType(QLKLogger::kInfo, "ClientNetwork",
                         "deleteKeyPair: Will try to delete KeyPair");
    const auto name = keyPairName();
    if (!name) {
        QLKLogger::logOfType(QLKLogger::kInfo, "ClientNetwork",
                             "deleteKeyPair: keyPairName was nil when trying to delete keyPair");
        return;
    }
    auto pair = QLKRSAKeyPair::keyPairWithName(*name);
    if (pair->hasKey()) {
        QLKLogger::logOfType(
            QLKLogger::kInfo, "ClientNetwork",
            "deleteKeyPair: Keypair hasKey Continue to delete public and private key");
        pair->erase();
    } else {
        QLKLogger::logOfType(
            QLKLogger::kInfo, "ClientNetwork",
            "deleteKeyPair: There was an error trying to delete KeyPair, hasKey is NO");
    }
}

void ClientNetwork::prepareForDeletion() {
    // A surviving record of the same network (a duplicate being pruned) still uses the pair.
    const auto name = keyPairName();
    // Another network record not yet deleted with the same key pair name keeps the pair. Example:
    // two records of network "n7" on device "d1" while one is pruned: the other still names
    // "d1.n7", so nothing is erased. The trailing name check makes a nameless network never block;
    // deleteKeyPair then logs and returns.
    for (const auto& other : fetchAllManagedObjectsWithName(kEntityName, context())) {
        if (other.get() != this && !other->isDeleted() &&
            std::static_pointer_cast<ClientNetwork>(other)->keyPairName() == name && name) {
            return;
        }
    }
    deleteKeyPair();
}

// ---- ClientTarget ----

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
    return manyOf<ClientIKEv2>(*this, kTargetIkev2s);
}
void ClientTarget::setIkev2s(const std::vector<std::shared_ptr<ClientIKEv2>>& endpoints) {
    setMany(*this, kTargetIkev2s, endpoints);
}
std::shared_ptr<ClientNetwork> ClientTarget::network() const {
    return as<ClientNetwork>(object(kTargetNetwork));
}
void ClientTarget::setNetwork(const std::shared_ptr<ClientNetwork>& network) {
    setObject(kTargetNetwork, network.get());
}
std::vector<std::shared_ptr<ClientOpenVPN>> ClientTarget::openVPNs() const {
    return manyOf<ClientOpenVPN>(*this, kTargetOpenVPNs);
}
void ClientTarget::setOpenVPNs(const std::vector<std::shared_ptr<ClientOpenVPN>>& endpoints) {
    setMany(*this, kTargetOpenVPNs, endpoints);
}

std::shared_ptr<ClientTarget> ClientTarget::targetWithId(const std::optional<std::string>& id,
                                                         QLKManagedObjectContext* context) {
    // Returns the first target of that id anywhere in the store; unlike devices and networks,
    // further matches are not deleted.
    auto found = withText(context, kEntityTarget, kTargetTargetID, id);
    return found.empty() ? nullptr : std::static_pointer_cast<ClientTarget>(found.front());
}

std::shared_ptr<ClientTarget> ClientTarget::targetWithTargetID(const std::optional<std::string>& id,
                                                               bool createIfNecessary,
                                                               QLKManagedObjectContext* context) {
    auto target = targetWithId(id, context);
    // Inserts only with a context and createIfNecessary; the new target holds only its id until
    // updateWithJSON fills it.
    if (!target && createIfNecessary && context) {
        target = std::static_pointer_cast<ClientTarget>(context->insert(kEntityTarget));
        target->setTargetID(id);
    }
    return target;
}

std::shared_ptr<ClientTarget> ClientTarget::targetFromJSON(const Value::Dict& json,
                                                           QLKManagedObjectContext* context) {
    // A missing "target_id" looks up a target whose id is unset.
    auto target = targetWithTargetID(textOf(json, "target_id"), true, context);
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
    // Two JSON entries that resolve to the same record are listed once, since seen holds
    // addresses. Each entry still runs updateWithJSON, so with an existing target "t1" listed
    // twice, named "A" then "B", the record ends named "B".
    std::unordered_set<const ClientTarget*> seen;
    for (const auto& element : json) {
        const auto* object = element.asDict();
        if (!object) {
            continue;
        }
        auto target = targetFromJSON(*object, context);
        if (target && seen.insert(target.get()).second) {
            // As targetWithId searches the whole store, a target of this id that belonged to
            // another network now points at this one.
            target->setNetwork(network);
            result.push_back(std::move(target));
        }
    }
    return result;
}

void ClientTarget::updateWithJSON(const Value::Dict& json) {
    auto* context = this->context();
    // A target with no context is left unchanged, endpoints included.
    if (!context) {
        return;
    }
    setTargetID(textOf(json, "target_id"));
    setName(textOf(json, "name"));
    // A missing "location" keeps the stored place fields; a present one with a key missing clears
    // that field.
    if (const auto* location = dictOf(json, "location")) {
        setCity(textOf(*location, "city"));
        setCountry(textOf(*location, "country"));
        setContinent(textOf(*location, "continent"));
        setRegion(textOf(*location, "region"));
    }
    // A missing "openvpn" is treated as an empty array, so every current OpenVPN endpoint is
    // deleted.
    static const Value::Array kNone;
    const auto* array = arrayOf(json, "openvpn");
    auto self = as<ClientTarget>(this);
    // Endpoints are matched by fqdn and proto inside this target only.
    const auto fresh = ClientOpenVPN::openVPNsFromJSON(array ? *array : kNone, self, context);
    // Every endpoint that is not in the new list goes (not only those of a vanished host name:
    // an endpoint whose protocol changed would otherwise stay behind without a target).
    for (auto* endpoint : std::vector<ManagedObject*>(objects(kTargetOpenVPNs))) {
        // Kept is decided by address; the check costs endpoints times fresh comparisons.
        if (std::none_of(fresh.begin(), fresh.end(),
                         [&](const auto& kept) { return kept.get() == endpoint; })) {
            context->deleteObject(*endpoint);
        }
    }
    setOpenVPNs(fresh);
}

// IKEv2 endpoints first, then OpenVPN ones, each list bracketed.
std::string ClientTarget::log() const {
    std::string text = "---ClientTarget\n";
    text += "Name: " + optionalText(name()) + "\n";
    text += "Target ID: " + optionalText(targetID()) + "\n";
    text += "ClientIKEv2s: [\n";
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

// ---- ClientOpenVPN ----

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
    // An unset port reads as 0; a stored integer is narrowed to int32.
    const auto port = value(kOpenVPNPort).intValue();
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
    // nullopt clears the port.
    setValue(kOpenVPNPort, v ? Value(*v) : Value());
}
std::shared_ptr<ClientTarget> ClientOpenVPN::target() const {
    return as<ClientTarget>(object(kOpenVPNTarget));
}
void ClientOpenVPN::setTarget(const std::shared_ptr<ClientTarget>& target) {
    setObject(kOpenVPNTarget, target.get());
}

std::shared_ptr<ClientOpenVPN> ClientOpenVPN::openVPNWithFQDN(
    const std::optional<std::string>& fqdn, const std::optional<std::string>& proto,
    const std::shared_ptr<ClientTarget>& target, QLKManagedObjectContext* context) {
    if (!context) {
        return nullptr;
    }
    // The key is the pair of fqdn and proto within the given target: the same fqdn with proto
    // "udp" and with "tcp" gives two records.
    auto found = endpointOf<ClientOpenVPN>(target, kTargetOpenVPNs, context, [&](ManagedObject& e) {
        const auto& endpoint = static_cast<ClientOpenVPN&>(e);
        return endpoint.fqdn() == fqdn && endpoint.proto() == proto;
    });
    // A miss inserts a bare record with no fqdn, proto or target; setOpenVPNFromJSON fills the
    // fields and the target's setOpenVPNs links it.
    return found ? found : std::static_pointer_cast<ClientOpenVPN>(context->insert(kEntityOpenVPN));
}

std::shared_ptr<ClientOpenVPN> ClientOpenVPN::openVPNFromJSON(
    const Value::Dict& json, const std::shared_ptr<ClientTarget>& target,
    QLKManagedObjectContext* context) {
    auto endpoint = openVPNWithFQDN(textOf(json, "fqdn"), textOf(json, "proto"), target, context);
    if (endpoint) {
        endpoint->setOpenVPNFromJSON(json);
    }
    return endpoint;
}

std::vector<std::shared_ptr<ClientOpenVPN>> ClientOpenVPN::openVPNsFromJSON(
    const Value::Array& json, const std::shared_ptr<ClientTarget>& target,
    QLKManagedObjectContext* context) {
    std::vector<std::shared_ptr<ClientOpenVPN>> result;
    result.reserve(json.size());
    for (const auto& element : json) {
        if (const auto* object = element.asDict()) {
            auto endpoint = openVPNFromJSON(*object, target, context);
            // std::find compares pointers, so an entry resolving to a record already in the result
            // is not added twice; that record's fields come from the later entry.
            if (endpoint && std::find(result.begin(), result.end(), endpoint) == result.end()) {
                result.push_back(std::move(endpoint));
            }
        }
    }
    return result;
}

void ClientOpenVPN::setOpenVPNFromJSON(const Value::Dict& json) {
    // Each missing key clears its field, fqdn and proto included, though they are the lookup key.
    setFqdn(textOf(json, "fqdn"));
    setProto(textOf(json, "proto"));
    const auto* port = member(json, "port");
    // A port that is missing, null or not an integer to intValue clears the attribute; an integer
    // outside int32 is narrowed by static_cast, not rejected.
    const auto number = port ? port->intValue() : std::nullopt;
    setPort(number ? std::optional<std::int32_t>(static_cast<std::int32_t>(*number))
                   : std::nullopt);
    setCipher(textOf(json, "cipher"));
    setDigest(textOf(json, "digest"));
}

void ClientOpenVPN::updateFromJSON(const Value::Dict& json) {
    setOpenVPNFromJSON(json);
    if (auto* context = this->context()) {
        // Saves the whole context, not only this record; a failed save is logged as a warning and
        // not reported to the caller.
        if (auto error = context->save()) {
            QLKLogger::logOfType(
                QLKLogger::kWarning, "ClientOpenVPN",
                "ClientOpenVPN could not be updated with error: " + error->localizedDescription());
        }
    }
}

std::string ClientOpenVPN::log() const {
    std::string text = "---CientOpenVPN\n";
    text += "Cipher: " + optionalText(cipher()) + "\n";
    text += "Digest: " + optionalText(digest()) + "\n";
    text += "FQDN: " + optionalText(fqdn()) + "\n";
    text += "Protocol: " + optionalText(proto()) + "\n";
    // The port always prints as a number, 0 when unset.
    text += fmt::format("Port: {}\n", port());
    return text;
}

// ---- ClientIKEv2 ----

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
    // The key is fqdn alone within the target, so two entries differing only in remote or local id
    // map to one record.
    auto found = endpointOf<ClientIKEv2>(target, kTargetIkev2s, context, [&](ManagedObject& e) {
        return static_cast<ClientIKEv2&>(e).fqdn() == fqdn;
    });
    // A miss inserts a bare record; the caller sets its fields and the target links it.
    return found ? found : std::static_pointer_cast<ClientIKEv2>(context->insert(kEntityIKEv2));
}

std::shared_ptr<ClientIKEv2> ClientIKEv2::ikev2FromJSON(const Value::Dict& json,
                                                        const std::shared_ptr<ClientTarget>& target,
                                                        QLKManagedObjectContext* context) {
    auto endpoint = ikev2WithFQDN(textOf(json, "fqdn"), target, context);
    if (endpoint) {
        endpoint->setIKEv2FromJSON(json);
    }
    return endpoint;
}

std::vector<std::shared_ptr<ClientIKEv2>> ClientIKEv2::ikev2sFromJSON(
    const Value::Array& json, const std::shared_ptr<ClientTarget>& target,
    QLKManagedObjectContext* context) {
    std::vector<std::shared_ptr<ClientIKEv2>> result;
    for (const auto& element : json) {
        if (const auto* object = element.asDict()) {
            auto endpoint = ikev2FromJSON(*object, target, context);
            // Repeated records are listed once, with fields from the last entry that resolved to
            // them.
            if (endpoint && std::find(result.begin(), result.end(), endpoint) == result.end()) {
                result.push_back(std::move(endpoint));
            }
        }
    }
    return result;
}

void ClientIKEv2::setIKEv2FromJSON(const Value::Dict& json) {
    // Each missing key clears its field.
    setFqdn(textOf(json, "fqdn"));
    setRemoteID(textOf(json, "remote_id"));
    setLocalID(textOf(json, "local_id"));
}

void ClientIKEv2::updateFromJSON(const Value::Dict& json) {
    setIKEv2FromJSON(json);
    if (auto* context = this->context()) {
        // As in ClientOpenVPN::updateFromJSON, the whole context is saved and a failure is only
        // logged.
        if (auto error = context->save()) {
            QLKLogger::logOfType(
                QLKLogger::kWarning, "ClientIKEv2",
                "ClientIKEv2 could not be updated with error: " + error->localizedDescription());
        }
    }
}

std::string ClientIKEv2::log() const {
    std::string text = "---ClientIKEv2\n";
    text += "Local ID: " + optionalText(localID()) + "\n";
    text += "Remote ID: " + optionalText(remoteID()) + "\n";
    text += "FQDN: " + optionalText(fqdn()) + "\n";
    return text;
}

// ---- ClientCertInfo ----

plat::FetchRequest ClientCertInfo::fetchRequest() {
    return {kEntityName, std::nullopt, Value()};
}

std::optional<Data> ClientCertInfo::serial() const {
    // Returns a copy of the stored bytes, or nullopt when unset or not data.
    const auto* data = value(kCertInfoSerial).asData();
    return data ? std::optional<Data>(*data) : std::nullopt;
}
std::string ClientCertInfo::serialHex() const {
    // Hex text of the serial, or an empty string when none is stored; deleteFile and the serial
    // compare in ClientNetwork::updateFromJSON depend on this.
    const auto* data = value(kCertInfoSerial).asData();
    return data ? hexString(*data) : std::string();
}
std::optional<plat::Value::Date> ClientCertInfo::expiresAt() const {
    // nullopt when unset or not a date.
    const auto* date = value(kCertInfoExpiresAt).asDate();
    return date ? std::optional<plat::Value::Date>(*date) : std::nullopt;
}
bool ClientCertInfo::renew() const {
    const auto* flag = value(kCertInfoRenew).asBool();
    return flag && *flag;
}
std::optional<QLKStrings> ClientCertInfo::anchors() const {
    return stringsValue(*this, kCertInfoAnchors);
}
std::optional<QLKStrings> ClientCertInfo::extras() const {
    return stringsValue(*this, kCertInfoExtras);
}
std::optional<QLKStrings> ClientCertInfo::intermediates() const {
    return stringsValue(*this, kCertInfoIntermediates);
}
std::optional<QLKStrings> ClientCertInfo::crls() const {
    return stringsValue(*this, kCertInfoCrls);
}
void ClientCertInfo::setSerial(std::optional<Data> v) {
    // nullopt clears the serial.
    setValue(kCertInfoSerial, v ? Value(std::move(*v)) : Value());
}
void ClientCertInfo::setExpiresAt(std::optional<plat::Value::Date> v) {
    setValue(kCertInfoExpiresAt, v ? Value(*v) : Value());
}
void ClientCertInfo::setRenew(bool v) {
    setValue(kCertInfoRenew, Value(v));
}
void ClientCertInfo::setAnchors(std::optional<QLKStrings> v) {
    setStrings(*this, kCertInfoAnchors, std::move(v));
}
void ClientCertInfo::setExtras(std::optional<QLKStrings> v) {
    setStrings(*this, kCertInfoExtras, std::move(v));
}
void ClientCertInfo::setIntermediates(std::optional<QLKStrings> v) {
    setStrings(*this, kCertInfoIntermediates, std::move(v));
}
void ClientCertInfo::setCrls(std::optional<QLKStrings> v) {
    setStrings(*this, kCertInfoCrls, std::move(v));
}
std::shared_ptr<ClientNetwork> ClientCertInfo::network() const {
    return as<ClientNetwork>(object(kCertInfoNetwork));
}
void ClientCertInfo::setNetwork(const std::shared_ptr<ClientNetwork>& network) {
    setObject(kCertInfoNetwork, network.get());
}

std::shared_ptr<ClientCertInfo> ClientCertInfo::certInfoWithSerial(
    const Data& serial, QLKManagedObjectContext* context) {
    // Without a context the lookup is logged as an error and nullptr returned.
    if (!context) {
        logError("ClientCertInfo",
                 "ClientCertInfo: context was nil when trying to search for ClientCertInfo object");
        return nullptr;
    }
    // Fetches by the "serial" data attribute; all but the first record of that serial are deleted.
    auto found = keepFirst<ClientCertInfo>(
        fetchObjectsWithEntityName(kEntityName, "serial", Value(serial), context), context);
    if (found) {
        return found;
    }
    // Unlike the network and device lookups there is no create flag: a miss always inserts a
    // record holding just the serial.
    auto record = std::static_pointer_cast<ClientCertInfo>(context->insert(kEntityCertInfo));
    record->setSerial(serial);
    return record;
}

std::shared_ptr<ClientCertInfo> ClientCertInfo::certInfoWithSerial(
    const std::string& serialHex, QLKManagedObjectContext* context) {
    // Converts the hex text with dataWithHex and takes the Data path.
    return certInfoWithSerial(dataWithHex(serialHex), context);
}

std::shared_ptr<ClientCertInfo> ClientCertInfo::createCertificateFromJSON(
    const Value::Dict& json, QLKManagedObjectContext* context) {
    // A JSON object without "serial" still leads to a lookup and, failing that, an insert.
    auto record = certInfoWithSerial(textOf(json, "serial").value_or(std::string()), context);
    if (record) {
        record->setCertificateFromJSON(json);
    }
    return record;
}

void ClientCertInfo::setCertificateFromJSON(const Value::Dict& json) {
    const auto* expires = member(json, "expires_at");
    // A missing, null or non-numeric "expires_at", or a NaN or infinite one, clears the date.
    // Example: 12.9 is stored as 12 and -3.7 as -3.
    const auto seconds = expires ? expires->doubleValue() : std::nullopt;
    // Whole seconds, truncated toward zero; kept in 64 bits so expiry dates after 2038 survive.
    setExpiresAt(seconds && std::isfinite(*seconds)
                     ? std::optional<plat::Value::Date>(plat::Value::Date{std::trunc(*seconds)})
                     : std::nullopt);
    // A missing "renew" stores false.
    setRenew(flagOf(json, "renew"));
    const auto serialText = textOf(json, "serial");
    // A missing "serial" clears the serial, even on a record just found or inserted under it.
    setSerial(serialText ? std::optional<Data>(dataWithHex(*serialText)) : std::nullopt);
}

void ClientCertInfo::updateFromJSON(const Value::Dict& json) {
    setCertificateFromJSON(json);
    if (auto* context = this->context()) {
        // Saves the whole context; an error is only logged.
        if (auto error = context->save()) {
            logError("ClientCertInfo", "ClientCertInfo could not be updated with error: " +
                                           error->localizedDescription());
        }
    }
}

bool ClientCertInfo::logOSStatus(plat::keychain::Status status,
                                 const std::optional<std::string>& description) {
    // A failure is shown as the status message followed by the numeric status in parentheses.
    const std::string text =
        status == plat::keychain::errSecSuccess
            ? std::string("success")
            : fmt::format("{} ({})", plat::keychain::statusMessage(status), status);
    // Logged at warning level even on success; the return value is the only success signal.
    if (description) {
        QLKOSXLogger::shared().warning("logOSStatus: {}: {}", *description, text);
    } else {
        QLKOSXLogger::shared().warning("logOSStatus: {}", text);
    }
    return status == plat::keychain::errSecSuccess;
}

bool ClientCertInfo::deleteFromKeychainUsingSerial(const Data& serial) {
    plat::keychain::Attributes query;
    // Matches certificate items by serial number alone.
    query.itemClass = plat::keychain::ItemClass::Certificate;
    query.serialNumber = serial;
    const auto status = QLKKeychainWrapper::keychain()->remove(query);
    // The outcome is logged with the serial in hex.
    return logOSStatus(status, "Delete ClientCertInfo: " + hexString(serial));
}

bool ClientCertInfo::deleteFromKeychain() {
    const auto bytes = serial();
    // A missing or empty serial returns false without calling the keychain.
    return bytes && !bytes->empty() && deleteFromKeychainUsingSerial(*bytes);
}

bool ClientCertInfo::deleteFile() {
    const std::string serial = serialHex();
    // Without a serial there is no name to match: never guess.
    if (serial.empty()) {
        return false;
    }
    const std::string folder = qlkUserAppSupportPath();
    // "<serial>-<n>.pem" exactly; another serial that merely ends in this one is not ours.
    removeCRLFiles(folder, serial);
    std::error_code error;
    // The error_code overload does not throw: false means no file was there or removal failed,
    // true that it was removed.
    return std::filesystem::remove(folder + "/" + serial + ".pem", error);
}

bool ClientCertInfo::deleteCertificate() {
    // Both steps always run, in this order, so the file goes even when the keychain delete fails.
    // Example: keychain success but no .pem on disk returns false.
    const bool keychain = deleteFromKeychain();
    const bool file = deleteFile();
    return keychain && file;
}

void ClientCertInfo::prepareForDeletion() {
    QLKLogger::logOfType(QLKLogger::kInfo, "ClientCertInfo",
                         "prepareForDeletion: Starting delete ClientCertInfo...");
    // What a surviving record still lists stays: a duplicate of the same serial, or a newer
    // record that shares an anchor.
    std::vector<std::shared_ptr<ClientCertInfo>> survivors;
    // Survivors are the other records of the entity that are not already marked deleted.
    for (auto& other : fetchAllManagedObjectsWithName(kEntityName, context())) {
        if (other.get() != this && !other->isDeleted()) {
            survivors.push_back(std::static_pointer_cast<ClientCertInfo>(std::move(other)));
        }
    }
    const auto own = serial();
    // A record without serial never counts as shared; it then goes to deleteCertificate, which
    // returns false for it, and the error is logged.
    const bool serialShared =
        std::any_of(survivors.begin(), survivors.end(),
                    [&](const auto& other) { return own && other->serial() == own; });
    if (!serialShared && !deleteCertificate()) {
        logError("ClientCertInfo", "Could not delete certificate " + serialHex());
    }
    // Checks the anchors, extras and intermediates of every survivor; crls lists are not
    // consulted.
    const auto listed = [&](const std::string& serial) {
        return std::any_of(survivors.begin(), survivors.end(), [&](const auto& other) {
            for (const auto& list : {other->anchors(), other->extras(), other->intermediates()}) {
                if (list && std::find(list->begin(), list->end(), serial) != list->end()) {
                    return true;
                }
            }
            return false;
        });
    };
    // Example: own anchors ["x", "y"] and a survivor's intermediates ["y"]: only "x" is removed
    // with QLKKeychainWrapper::removeData.
    for (const auto& list : {anchors(), extras(), intermediates()}) {
        for (const auto& serial : list.value_or(QLKStrings{})) {
            if (!listed(serial)) {
                QLKKeychainWrapper::removeData(serial);
            }
        }
    }
}

std::string ClientCertInfo::log() const {
    // Joins items with ", "; nullopt and an empty list both print as nothing.
    const auto joined = [](const std::optional<QLKStrings>& list) {
        std::string text;
        for (const auto& item : list.value_or(QLKStrings{})) {
            text += (text.empty() ? "" : ", ") + item;
        }
        return text;
    };
    const auto expires = expiresAt();
    std::string text = "---ClientCertInfo\n";
    text += "Serial: " + serialHex() + "\n";
    // The expiry prints as whole seconds since 1970, or "(null)".
    text += "Exires: " +
            (expires ? fmt::format("{}", static_cast<long long>(expires->secondsSince1970))
                     : std::string("(null)")) +
            "\n";
    text += "CRLs: [" + joined(crls()) + "]\n";
    text += "Anchors: [" + joined(anchors()) + "]\n";
    text += "Extras: [" + joined(extras()) + "]\n";
    text += "Intermediates: [" + joined(intermediates()) + "]\n";
    return text;
}

}  // namespace velt

namespace velt {

// Built once into a function-local static and returned as the same shared instance on every call.
// Each relationship lists name, destination, inverse, whether it is to-many and its delete rule:
// Cascade runs from device to networks, from network to certificate and targets, and from target
// to its endpoints, while each back reference uses Nullify.
std::shared_ptr<const plat::ObjectModel> qlkClientModel() {
    using plat::AttributeType;
    using plat::DeleteRule;
    using plat::EntityDescription;
    using plat::ManagedObject;
    // Gives each entity a factory that creates its own subclass, so ManagedObject::as<T> and
    // static_pointer_cast on fetched records reach the right type.
    const auto maker = [](auto tag) {
        using T = typename decltype(tag)::type;
        return [] { return std::static_pointer_cast<ManagedObject>(std::make_shared<T>()); };
    };
    // Shorthand for a string attribute.
    const auto text = [](const char* name) {
        return plat::AttributeDescription{name, AttributeType::String};
    };
    // Deleting the device takes everything with it, so sign-out leaves no key or file behind.
    static const auto model = std::make_shared<const plat::ObjectModel>(
        1, std::vector<EntityDescription>{
               {"Device",
                {text("apiVersion"), text("clientVersion"), text("deviceID"), text("lang"),
                 text("name"), text("osVersion"), text("platform")},
                {{"networks", "Network", "device", true, DeleteRule::Cascade}},
                maker(std::type_identity<ClientDevice>{})},
               {"Network",
                {{"isAuthorized", AttributeType::Bool}, text("name"), text("networkID")},
                {{"certificate", "CertInfo", "network", false, DeleteRule::Cascade},
                 {"device", "Device", "networks", false, DeleteRule::Nullify},
                 {"targets", "Target", "network", true, DeleteRule::Cascade}},
                maker(std::type_identity<ClientNetwork>{})},
               {"Target",
                {text("city"), text("continent"), text("country"), text("name"), text("region"),
                 text("targetID")},
                {{"ikev2s", "IKEv2", "target", true, DeleteRule::Cascade},
                 {"network", "Network", "targets", false, DeleteRule::Nullify},
                 {"openVPNs", "OpenVPN", "target", true, DeleteRule::Cascade}},
                maker(std::type_identity<ClientTarget>{})},
               {"OpenVPN",
                {text("cipher"),
                 text("digest"),
                 text("fqdn"),
                 text("proto"),
                 {"port", AttributeType::Int32}},
                {{"target", "Target", "openVPNs", false, DeleteRule::Nullify}},
                maker(std::type_identity<ClientOpenVPN>{})},
               {"IKEv2",
                {text("fqdn"), text("localID"), text("remoteID")},
                {{"target", "Target", "ikev2s", false, DeleteRule::Nullify}},
                maker(std::type_identity<ClientIKEv2>{})},
               {"CertInfo",
                {{"serial", AttributeType::Data},
                 {"expiresAt", AttributeType::Date},
                 {"renew", AttributeType::Bool},
                 {"anchors", AttributeType::Transformable},
                 {"extras", AttributeType::Transformable},
                 {"intermediates", AttributeType::Transformable},
                 {"crls", AttributeType::Transformable}},
                {{"network", "Network", "certificate", false, DeleteRule::Nullify}},
                maker(std::type_identity<ClientCertInfo>{})},
           });
    return model;
}

}  // namespace velt
