/*
 * A stored device record: string attributes such as name, id, versions, language and platform, and
 * its networks, each read and written through the client_model helpers. deviceWithDeviceID finds
 * the device with a given id. When asked to create one, it first deletes every existing device, so
 * the store keeps a single device. firstAvailableDevice returns whichever device the fetch lists
 * first, and log nests each network's own log text.
 */
#include "qlnkit/ClientDevice.h"

#include "client_records.h"

namespace velt {

using namespace client_model;

plat::FetchRequest ClientDevice::fetchRequest() {
    return {kEntityName, std::nullopt, Value()};
}

// Each getter gives nullopt when its attribute is not stored.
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

// Each setter passes its optional to setString, so nullopt goes through the same path as a value.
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

// The networks come as manyOf reads the relation; firstNetwork takes the first of that same
// relation.
std::vector<std::shared_ptr<ClientNetwork>> ClientDevice::networks() const {
    return manyOf<ClientNetwork>(*this, kDeviceNetworks);
}

std::shared_ptr<ClientNetwork> ClientDevice::firstNetwork() const {
    return firstOf<ClientNetwork>(*this, kDeviceNetworks);
}

void ClientDevice::setNetworks(const std::vector<std::shared_ptr<ClientNetwork>>& networks) {
    setMany(*this, kDeviceNetworks, networks);
}

// nullptr without a context. When createIfNecessary is false, the search result is returned as is,
// possibly nullptr.
std::shared_ptr<ClientDevice> ClientDevice::deviceWithDeviceID(const std::optional<std::string>& id,
                                                               bool createIfNecessary,
                                                               QLKManagedObjectContext* context) {
    if (!context) {
        return nullptr;
    }
    auto found =
        keepFirst<ClientDevice>(withText(context, kEntityDevice, kDeviceDeviceID, id), context);
    if (found || !createIfNecessary) {
        return found;
    }
    // The store holds one device: a new id replaces the old device with everything it had.
    deleteAllManagedObjects(fetchAllManagedObjectsWithName(kEntityName, context), nullptr, context);
    // The new device carries only its id; every other attribute stays unset until it is set.
    auto device = std::static_pointer_cast<ClientDevice>(context->insert(kEntityDevice));
    device->setDeviceID(id);
    return device;
}

// nullptr when no device is stored; with several devices, the first in fetch order.
std::shared_ptr<ClientDevice> ClientDevice::firstAvailableDevice(QLKManagedObjectContext* context) {
    auto all = fetchAllManagedObjectsWithName(kEntityName, context);
    return all.empty() ? nullptr : std::static_pointer_cast<ClientDevice>(all.front());
}

// Absent values go through optionalText; each network's log sits between the brackets, one per
// line.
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

}  // namespace velt
