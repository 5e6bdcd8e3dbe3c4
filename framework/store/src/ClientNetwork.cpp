/*
 * A stored network record: its name, id, authorization flag, certificate, owning device and
 * targets, plus an RSA key pair named after the device and network ids. keyPairName joins the
 * device's id (or the device credentials' id when the record's device has none) with the network
 * id. rsaKeyPair and deleteKeyPair look the pair up by that name. On deletion, the pair is erased
 * only after the context saves, and only if no remaining network record yields the same name.
 */
#include "qlnkit/ClientNetwork.h"

#include "client_records.h"
#include "qlnkit/QLKCertificates.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKLogger.h"

namespace velt {

using namespace client_model;

plat::FetchRequest ClientNetwork::fetchRequest() {
    return {kEntityName, std::nullopt, Value()};
}

// false when the flag is unset as well as when it is stored false.
bool ClientNetwork::isAuthorized() const {
    const Value stored = value(kNetworkIsAuthorized);
    const auto* flag = stored.asBool();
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

// Same find-or-create as the device lookup, except that creating a network leaves the other
// networks in place.
std::shared_ptr<ClientNetwork> ClientNetwork::networkWithNetworkID(
    const std::optional<std::string>& id, bool createIfNecessary,
    QLKManagedObjectContext* context) {
    if (!context) {
        return nullptr;
    }
    auto found =
        keepFirst<ClientNetwork>(withText(context, kEntityNetwork, kNetworkNetworkID, id), context);
    if (found || !createIfNecessary) {
        return found;
    }
    auto network = std::static_pointer_cast<ClientNetwork>(context->insert(kEntityNetwork));
    network->setNetworkID(id);
    return network;
}

std::string ClientNetwork::log() const {
    const auto record = certificate();
    std::string text = "---ClientNetwork\n";
    text += "Name: " + optionalText(name()) + "\n";
    text += "Network ID: " + optionalText(networkID()) + "\n";
    // The certificate's own multi-line log is nested inside the brackets.
    text += "ClientCertInfo: [" + (record ? record->log() : std::string("(null)")) + "]\n";
    text += "Targets: [\n";
    for (const auto& target : targets()) {
        text += target->log() + "\n";
    }
    text += "]\n";
    return text;
}

// For example, device id dev1 and network id net9 give "dev1.net9". The result is nullopt when
// either id is missing from both sources.
std::optional<std::string> ClientNetwork::keyPairName() const {
    auto deviceID = [&]() -> std::optional<std::string> {
        const auto owner = device();
        auto id = owner ? owner->deviceID() : std::nullopt;
        return id ? id : QLKDeviceCredentials::credentials().deviceID();
    }();
    const auto network = networkID();
    if (!deviceID || !network) {
        return std::nullopt;
    }
    return *deviceID + "." + *network;
}

std::unique_ptr<QLKRSAKeyPair> ClientNetwork::rsaKeyPair(bool generateIfNeeded) const {
    const auto name = keyPairName();
    if (!name) {
        return nullptr;
    }
    auto pair = QLKRSAKeyPair::keyPairWithName(*name);
    // A pair is generated only on request and only when no key is stored under the name.
    if (generateIfNeeded && !pair->hasKey()) {
        pair->generate();
    }
    return pair;
}

namespace {

void eraseKeyPair(const std::string& name) {
    auto pair = QLKRSAKeyPair::keyPairWithName(name);
    // The pair is erased only when a key is stored under the name; otherwise the absence is just
    // logged.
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

}  // namespace

void ClientNetwork::deleteKeyPair() {
    QLKLogger::logOfType(QLKLogger::kInfo, "ClientNetwork",
                         "deleteKeyPair: Will try to delete KeyPair");
    const auto name = keyPairName();
    if (!name) {
        QLKLogger::logOfType(QLKLogger::kInfo, "ClientNetwork",
                             "deleteKeyPair: keyPairName was nil when trying to delete keyPair");
        return;
    }
    eraseKeyPair(*name);
}

void ClientNetwork::prepareForDeletion() {
    auto* context = this->context();
    // The name is computed now from this record's device and id, and the callback captures it by
    // value.
    const auto name = keyPairName();
    // Without a context there is no save to wait for. Without a name, deleteKeyPair only logs.
    if (!context || !name) {
        return deleteKeyPair();
    }
    // Only once the deletion is kept: a save that fails leaves the network stored, and it needs
    // its pair. A record of the same network then (a duplicate being pruned, or one made since)
    // still uses the pair.
    context->afterSave([context, name = *name] {
        for (const auto& other : fetchAllManagedObjectsWithName(kEntityName, context)) {
            // Any remaining record not marked deleted that yields the same name keeps the pair.
            if (!other->isDeleted() &&
                std::static_pointer_cast<ClientNetwork>(other)->keyPairName() == name) {
                return;
            }
        }
        eraseKeyPair(name);
    });
}

}  // namespace velt
