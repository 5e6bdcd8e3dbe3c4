#pragma once
// The device's records as the service describes them, kept in the store of QLKCoreDataManager:
// the device, its ordered networks, each network's certificate record and ordered targets, and each
// target's ordered OpenVPN and IKEv2 endpoints.
//
// Every attribute is optional: reading an unset one gives nullopt (false for the flags, 0 for the
// port). Relationships keep their inverses. Deleting the device deletes its networks, their
// certificate records and targets, and the targets' endpoints; deleting a network erases its key
// pair, deleting a certificate record its keychain items and files.
//
// Look-ups by id, host name and protocol are exact matches. When several records share the key
// sought, the first is kept and the others are deleted; a record of another key is never touched.
//
// Records are used on the main thread. A record whose context was restarted (or which was
// deleted) reads as invalid (isValid() false) and must not be used.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/error.h"
#include "plat/keychain.h"
#include "plat/object_graph.h"
#include "plat/value.h"

namespace velt {

class ClientCertInfo;
class ClientDevice;
class ClientIKEv2;
class ClientNetwork;
class ClientOpenVPN;
class ClientTarget;
class QLKCertificateObject;
class QLKDeviceCertificatesResponse;
class QLKRSAKeyPair;

using Data = std::vector<std::uint8_t>;
using QLKManagedObjectContext = plat::ObjectContext;
using QLKStrings = std::vector<std::string>;

// The framework's object model (version 1): entities Device, Network, Target, OpenVPN, IKEv2 and
// CertInfo.
std::shared_ptr<const plat::ObjectModel> qlkClientModel();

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

class ClientNetwork : public plat::ManagedObject {
  public:
    static constexpr const char* kEntityName = "Network";
    static plat::FetchRequest fetchRequest();

    bool isAuthorized() const;
    std::optional<std::string> name() const;
    std::optional<std::string> networkID() const;
    void setIsAuthorized(bool value);
    void setName(std::optional<std::string> value);
    void setNetworkID(std::optional<std::string> value);

    std::shared_ptr<ClientCertInfo> certificate() const;
    void setCertificate(const std::shared_ptr<ClientCertInfo>& certificate);
    std::shared_ptr<ClientDevice> device() const;
    void setDevice(const std::shared_ptr<ClientDevice>& device);
    std::vector<std::shared_ptr<ClientTarget>> targets() const;
    std::shared_ptr<ClientTarget> firstTarget() const;
    void setTargets(const std::vector<std::shared_ptr<ClientTarget>>& targets);

    static std::shared_ptr<ClientNetwork> networkWithNetworkID(const std::optional<std::string>& id,
                                                               bool createIfNecessary,
                                                               QLKManagedObjectContext* context);
    static std::shared_ptr<ClientNetwork> networkFromJSON(const plat::Value::Dict& json,
                                                          QLKManagedObjectContext* context);
    // The network import: attributes, the certificate record reconciled with "certificate", the
    // targets replaced when "targets" is present.
    void updateFromJSON(const plat::Value::Dict& json, QLKManagedObjectContext* context);
    std::string log() const;

    // Certificate and keys.
    // No certificate record, or one without anchors, or one the service asked to renew.
    bool needsToGenerateCertificate() const;
    using GenerateBlock = std::function<void(std::shared_ptr<ClientCertInfo> record,
                                             std::optional<plat::Error> error, bool generated)>;
    void generateCertificateIfNeeded(GenerateBlock completion);
    // "<device id>.<network id>" (the credentials' device id when the device has none); nullopt
    // without either id.
    std::optional<std::string> keyPairName() const;
    // The pair made by name, generated first (synchronously) when asked and it has no key.
    std::unique_ptr<QLKRSAKeyPair> rsaKeyPair(bool generateIfNeeded) const;
    // The same on a background queue; the completion runs on the main queue.
    void rsaKeyPair(bool generateIfNeeded,
                    std::function<void(std::shared_ptr<QLKRSAKeyPair>)> completion);
    void deleteKeyPair();
    std::optional<plat::keychain::Identity> identityRef() const;
    static std::string identityDataPassword();
    std::optional<Data> identityData() const;

  protected:
    // Erases the key pair.
    void prepareForDeletion() override;
};

class ClientTarget : public plat::ManagedObject {
  public:
    static constexpr const char* kEntityName = "Target";
    static plat::FetchRequest fetchRequest();

    std::optional<std::string> city() const;
    std::optional<std::string> continent() const;
    std::optional<std::string> country() const;
    std::optional<std::string> name() const;
    std::optional<std::string> region() const;
    std::optional<std::string> targetID() const;
    void setCity(std::optional<std::string> value);
    void setContinent(std::optional<std::string> value);
    void setCountry(std::optional<std::string> value);
    void setName(std::optional<std::string> value);
    void setRegion(std::optional<std::string> value);
    void setTargetID(std::optional<std::string> value);

    std::vector<std::shared_ptr<ClientIKEv2>> ikev2s() const;
    void setIkev2s(const std::vector<std::shared_ptr<ClientIKEv2>>& endpoints);
    std::shared_ptr<ClientNetwork> network() const;
    void setNetwork(const std::shared_ptr<ClientNetwork>& network);
    std::vector<std::shared_ptr<ClientOpenVPN>> openVPNs() const;
    void setOpenVPNs(const std::vector<std::shared_ptr<ClientOpenVPN>>& endpoints);

    static std::shared_ptr<ClientTarget> targetWithId(const std::optional<std::string>& id,
                                                      QLKManagedObjectContext* context);
    static std::shared_ptr<ClientTarget> targetWithTargetID(const std::optional<std::string>& id,
                                                            bool createIfNecessary,
                                                            QLKManagedObjectContext* context);
    static std::shared_ptr<ClientTarget> targetFromJSON(const plat::Value::Dict& json,
                                                        QLKManagedObjectContext* context);
    // targetFromJSON() for each object of the array in order, each joined to `network`; the
    // results without repeats.
    static std::vector<std::shared_ptr<ClientTarget>> targetsFromJSON(
        const plat::Value::Array& json, const std::shared_ptr<ClientNetwork>& network,
        QLKManagedObjectContext* context);
    // The target import: id, name, location (kept when "location" is absent), endpoints.
    void updateWithJSON(const plat::Value::Dict& json);
    std::string log() const;
};

class ClientOpenVPN : public plat::ManagedObject {
  public:
    static constexpr const char* kEntityName = "OpenVPN";
    static plat::FetchRequest fetchRequest();

    std::optional<std::string> cipher() const;
    std::optional<std::string> digest() const;
    std::optional<std::string> fqdn() const;
    std::optional<std::string> proto() const;
    std::int32_t port() const;
    void setCipher(std::optional<std::string> value);
    void setDigest(std::optional<std::string> value);
    void setFqdn(std::optional<std::string> value);
    void setProto(std::optional<std::string> value);
    void setPort(std::optional<std::int32_t> value);
    std::shared_ptr<ClientTarget> target() const;
    void setTarget(const std::shared_ptr<ClientTarget>& target);

    // The endpoint of this host name and protocol on the target of `target`'s id; a new one (no
    // target yet) when there is none.
    static std::shared_ptr<ClientOpenVPN> openVPNWithFQDN(
        const std::optional<std::string>& fqdn, const std::optional<std::string>& proto,
        const std::shared_ptr<ClientTarget>& target, QLKManagedObjectContext* context);
    static std::shared_ptr<ClientOpenVPN> openVPNFromJSON(
        const plat::Value::Dict& json, const std::shared_ptr<ClientTarget>& target,
        QLKManagedObjectContext* context);
    static std::vector<std::shared_ptr<ClientOpenVPN>> openVPNsFromJSON(
        const plat::Value::Array& json, const std::shared_ptr<ClientTarget>& target,
        QLKManagedObjectContext* context);
    void setOpenVPNFromJSON(const plat::Value::Dict& json);
    // setOpenVPNFromJSON(), then a save of the context (a failure is logged as a warning).
    void updateFromJSON(const plat::Value::Dict& json);
    std::string log() const;
};

class ClientIKEv2 : public plat::ManagedObject {
  public:
    static constexpr const char* kEntityName = "IKEv2";
    static plat::FetchRequest fetchRequest();

    std::optional<std::string> fqdn() const;
    std::optional<std::string> localID() const;
    std::optional<std::string> remoteID() const;
    void setFqdn(std::optional<std::string> value);
    void setLocalID(std::optional<std::string> value);
    void setRemoteID(std::optional<std::string> value);
    std::shared_ptr<ClientTarget> target() const;
    void setTarget(const std::shared_ptr<ClientTarget>& target);

    static std::shared_ptr<ClientIKEv2> ikev2WithFQDN(const std::optional<std::string>& fqdn,
                                                      const std::shared_ptr<ClientTarget>& target,
                                                      QLKManagedObjectContext* context);
    static std::shared_ptr<ClientIKEv2> ikev2FromJSON(const plat::Value::Dict& json,
                                                      const std::shared_ptr<ClientTarget>& target,
                                                      QLKManagedObjectContext* context);
    static std::vector<std::shared_ptr<ClientIKEv2>> ikev2sFromJSON(
        const plat::Value::Array& json, const std::shared_ptr<ClientTarget>& target,
        QLKManagedObjectContext* context);
    void setIKEv2FromJSON(const plat::Value::Dict& json);
    void updateFromJSON(const plat::Value::Dict& json);
    std::string log() const;
};

class ClientCertInfo : public plat::ManagedObject {
  public:
    static constexpr const char* kEntityName = "CertInfo";
    static plat::FetchRequest fetchRequest();

    // The bytes of the certificate's serial number.
    std::optional<Data> serial() const;
    // Lower-case hexadecimal of serial() ("" without one).
    std::string serialHex() const;
    std::optional<plat::Value::Date> expiresAt() const;
    bool renew() const;
    // Serial strings of certificates whose bytes the keychain holds under them.
    std::optional<QLKStrings> anchors() const;
    std::optional<QLKStrings> extras() const;
    std::optional<QLKStrings> intermediates() const;
    // Revocation-list URLs.
    std::optional<QLKStrings> crls() const;
    void setSerial(std::optional<Data> value);
    void setExpiresAt(std::optional<plat::Value::Date> value);
    void setRenew(bool value);
    void setAnchors(std::optional<QLKStrings> value);
    void setExtras(std::optional<QLKStrings> value);
    void setIntermediates(std::optional<QLKStrings> value);
    void setCrls(std::optional<QLKStrings> value);
    std::shared_ptr<ClientNetwork> network() const;
    void setNetwork(const std::shared_ptr<ClientNetwork>& network);

    // The record of this serial (found or inserted; extra records of the same serial deleted);
    // nullptr, logged, without a context.
    static std::shared_ptr<ClientCertInfo> certInfoWithSerial(const Data& serial,
                                                              QLKManagedObjectContext* context);
    // `serialHex` converted to bytes first.
    static std::shared_ptr<ClientCertInfo> certInfoWithSerial(const std::string& serialHex,
                                                              QLKManagedObjectContext* context);
    static std::shared_ptr<ClientCertInfo> createCertificateFromJSON(
        const plat::Value::Dict& json, QLKManagedObjectContext* context);
    // "expires_at" (seconds since 1970, truncated toward zero to 32 bits), "renew", "serial".
    void setCertificateFromJSON(const plat::Value::Dict& json);
    void updateFromJSON(const plat::Value::Dict& json);
    static std::shared_ptr<ClientCertInfo> certInfromFromResponse(
        const QLKDeviceCertificatesResponse& response, QLKManagedObjectContext* context);
    static std::shared_ptr<ClientCertInfo> certInfoFromGeneratedCertificate(
        const QLKCertificateObject& certificate, QLKManagedObjectContext* context);

    std::optional<plat::keychain::Certificate> certificateRef() const;
    static std::optional<Data> dataFromSimpleKeychain(const std::string& serial);
    static bool deleteFromKeychainUsingSerial(const Data& serial);
    bool deleteFromKeychain();
    // Removes the revocation-list files ("<serial hex>-<n>.pem") and the certificate file
    // ("<serial hex>.pem") from the framework folder; whether the certificate file was removed.
    bool deleteFile();
    // deleteFromKeychain() and deleteFile(), both always run.
    bool deleteCertificate();
    static bool logOSStatus(plat::keychain::Status status,
                            const std::optional<std::string>& description);
    std::string log() const;

  protected:
    // deleteCertificate(), then the keychain data of every anchor, extra and intermediate serial.
    void prepareForDeletion() override;
};

// Fetch helpers shared by the look-ups. A failed fetch is logged at debug level ("Could not fetch
// <entity> entities with error: <reason>") and gives nothing.
std::vector<std::shared_ptr<plat::ManagedObject>> fetchAllManagedObjectsWithName(
    const std::string& entityName, QLKManagedObjectContext* context);
std::vector<std::shared_ptr<plat::ManagedObject>> fetchObjectsWithEntityName(
    const std::string& entityName, const std::optional<std::string>& attribute,
    const plat::Value& equals, QLKManagedObjectContext* context);
// Deletes every object of `objects` except `except` (by identity).
void deleteAllManagedObjects(const std::vector<std::shared_ptr<plat::ManagedObject>>& objects,
                             const plat::ManagedObject* except, QLKManagedObjectContext* context);

}  // namespace velt
