/*
 * Unscoped enums based on std::size_t give every entity, attribute and relationship of the client
 * model its index, and convert implicitly to the std::size_t parameters of the record accessors,
 * as in text(kTargetName) or objects(kNetworkTargets). Each entity's attributes and relationships
 * are numbered from zero on their own, so an enumerator means something only on records of its own
 * entity: kTargetCity and kOpenVPNCipher are both 0.
 */
#pragma once
// Positions of the entities, attributes and relationships in qlkClientModel(); the model lists
// them in exactly this order.

#include <cstddef>

namespace velt::client_model {

enum Entity : std::size_t {
    kEntityDevice,
    kEntityNetwork,
    kEntityTarget,
    kEntityOpenVPN,
    kEntityIKEv2,
    kEntityCertInfo,
};

enum DeviceAttribute : std::size_t {
    kDeviceApiVersion,
    kDeviceClientVersion,
    kDeviceDeviceID,
    kDeviceLang,
    kDeviceName,
    kDeviceOsVersion,
    kDevicePlatform,
};
enum DeviceRelationship : std::size_t { kDeviceNetworks };

enum NetworkAttribute : std::size_t { kNetworkIsAuthorized, kNetworkName, kNetworkNetworkID };
enum NetworkRelationship : std::size_t { kNetworkCertificate, kNetworkDevice, kNetworkTargets };

enum TargetAttribute : std::size_t {
    kTargetCity,
    kTargetContinent,
    kTargetCountry,
    kTargetName,
    kTargetRegion,
    kTargetTargetID,
};
// kTargetOpenVPNs holds a target's endpoints; applying a description matches them by kOpenVPNFqdn
// together with kOpenVPNProto.
enum TargetRelationship : std::size_t { kTargetIkev2s, kTargetNetwork, kTargetOpenVPNs };

enum OpenVPNAttribute : std::size_t {
    kOpenVPNCipher,
    kOpenVPNDigest,
    kOpenVPNFqdn,
    kOpenVPNProto,
    kOpenVPNPort,
};
enum OpenVPNRelationship : std::size_t { kOpenVPNTarget };

enum IKEv2Attribute : std::size_t { kIKEv2Fqdn, kIKEv2LocalID, kIKEv2RemoteID };
enum IKEv2Relationship : std::size_t { kIKEv2Target };

enum CertInfoAttribute : std::size_t {
    kCertInfoSerial,
    kCertInfoExpiresAt,
    kCertInfoRenew,
    kCertInfoAnchors,
    kCertInfoExtras,
    kCertInfoIntermediates,
    kCertInfoCrls,
};
enum CertInfoRelationship : std::size_t { kCertInfoNetwork };

}  // namespace velt::client_model
