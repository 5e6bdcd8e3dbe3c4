#pragma once
// The device record: the one device of the store and its ordered networks. The contract shared by
// all records is in qlnkit/QLKClientModel.h.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qlnkit/ClientModelBase.h"

namespace velt {

class ClientDevice : public plat::ManagedObject {
  public:
    static constexpr const char* kEntityName = "Device";
    static plat::FetchRequest fetchRequest();

    std::optional<std::string> apiVersion() const;
    std::optional<std::string> clientVersion() const;
    std::optional<std::string> deviceID() const;
    std::optional<std::string> lang() const;
    std::optional<std::string> name() const;
    std::optional<std::string> osVersion() const;
    std::optional<std::string> platform() const;
    void setApiVersion(std::optional<std::string> value);
    void setClientVersion(std::optional<std::string> value);
    void setDeviceID(std::optional<std::string> value);
    void setLang(std::optional<std::string> value);
    void setName(std::optional<std::string> value);
    void setOsVersion(std::optional<std::string> value);
    void setPlatform(std::optional<std::string> value);

    std::vector<std::shared_ptr<ClientNetwork>> networks() const;
    std::shared_ptr<ClientNetwork> firstNetwork() const;
    void setNetworks(const std::vector<std::shared_ptr<ClientNetwork>>& networks);

    // Finds the device by id. Creating first deletes every device record: the store holds one.
    static std::shared_ptr<ClientDevice> deviceWithDeviceID(const std::optional<std::string>& id,
                                                            bool createIfNecessary,
                                                            QLKManagedObjectContext* context);
    // Finds or creates the device of "device_id", then setDeviceFromJSON().
    static std::shared_ptr<ClientDevice> createOrUpdateDeviceFromJSON(
        const plat::Value::Dict& json, QLKManagedObjectContext* context);
    static std::shared_ptr<ClientDevice> createDeviceFromJSON(const plat::Value::Dict& json,
                                                              QLKManagedObjectContext* context);
    static std::shared_ptr<ClientDevice> firstAvailableDevice(QLKManagedObjectContext* context);

    // The device import: attributes, then the networks (survivors keep their order and come
    // first, new ones follow in JSON order; networks missing from the JSON are deleted).
    void setDeviceFromJSON(const plat::Value::Dict& json);
    std::string log() const;
};

}  // namespace velt
