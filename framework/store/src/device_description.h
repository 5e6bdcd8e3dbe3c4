#pragma once
// The device description read from the service's JSON into plain values, and its application to
// the store.
//
// Reading touches no record, so a refresh reads on a background thread; applying runs on the
// store's (main) thread. Applying is linear in the description: every existing network, target
// and endpoint is found by a keyed look-up, never by scanning a list once per element.
//
// Two readings:
//  - Checked (a device refresh): every list the import reconciles the store with ("networks",
//    each network's "targets", each target's "openvpn") must be there as a list of objects, every
//    network and target must have its id and every endpoint its "fqdn", a "certificate" must be an
//    object or null, and no list may be longer than its bound
//    (QLKCoreDataManager::kMax...). A description that breaks any of
//    these is refused as a whole, so that an answer without its members never reads as "no
//    networks" and wipes the stored device.
//  - Lenient (the record operations that take JSON): what is missing or of another type reads as
//    absent: no networks, no endpoints, targets left as they are.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/result.h"
#include "plat/value.h"
#include "qlnkit/QLKClientModel.h"
#include "qlnkit/QLKCoreDataManager.h"

namespace velt {

// The texts of targets and endpoints, by far the most of a description, are views into the JSON
// read, which must outlive the description: an import copies each once, into the store.
using DescribedText = std::optional<std::string_view>;

struct EndpointDescription {
    DescribedText fqdn;
    DescribedText proto;
    std::optional<std::int32_t> port;
    DescribedText cipher;
    DescribedText digest;
};

struct LocationDescription {
    DescribedText city;
    DescribedText country;
    DescribedText continent;
    DescribedText region;
};

struct TargetDescription {
    DescribedText targetID;
    DescribedText name;
    // Absent: the stored place is kept.
    std::optional<LocationDescription> location;
    std::vector<EndpointDescription> openVPNs;
};

struct NetworkDescription {
    std::optional<std::string> networkID;
    std::optional<std::string> name;
    bool isAuthorized = false;
    // The service's certificate object as sent; absent when it sent none.
    std::optional<plat::Value::Dict> certificate;
    // Absent (lenient reading only): the stored targets are kept.
    std::optional<std::vector<TargetDescription>> targets;
};

struct DeviceDescription {
    std::optional<std::string> deviceID;
    std::optional<std::string> apiVersion;
    std::optional<std::string> name;
    std::optional<std::string> platform;
    std::optional<std::string> osVersion;
    std::optional<std::string> clientVersion;
    std::optional<std::string> lang;
    std::vector<NetworkDescription> networks;
};

// Checked reading; the error (framework domain, code -1) names what is wrong in its reason. The
// description refers to `json` (see DescribedText).
plat::Result<DeviceDescription> readCheckedDeviceDescription(const plat::Value::Dict& json);

// Lenient readings.
DeviceDescription readDeviceDescription(const plat::Value::Dict& json);
NetworkDescription readNetworkDescription(const plat::Value::Dict& json);
TargetDescription readTargetDescription(const plat::Value::Dict& json);
std::vector<TargetDescription> readTargetDescriptions(const plat::Value::Array& json);
EndpointDescription readEndpointDescription(const plat::Value::Dict& json);

// Applications, on the records' thread. Each does what the JSON operation of the same record
// does (see ClientModelJSON.cpp); records without a context are left alone.
std::shared_ptr<ClientDevice> applyDeviceDescription(const DeviceDescription& description,
                                                     QLKManagedObjectContext* context);
void applyDeviceDescription(ClientDevice& device, const DeviceDescription& description);
void applyNetworkDescription(ClientNetwork& network, const NetworkDescription& description);
// The targets of the descriptions, found by id or made, in order and without repeats, each set
// to belong to `network`.
std::vector<std::shared_ptr<ClientTarget>> applyTargetDescriptions(
    const std::vector<TargetDescription>& descriptions,
    const std::shared_ptr<ClientNetwork>& network, QLKManagedObjectContext* context);
void applyTargetDescription(ClientTarget& target, const TargetDescription& description);
void applyEndpointDescription(ClientOpenVPN& endpoint, const EndpointDescription& description);

}  // namespace velt
