#pragma once
// A network record: its certificate record, its ordered targets and the network's key pair. The
// contract shared by all records is in qlnkit/QLKClientModel.h.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/error.h"
#include "plat/keychain.h"
#include "qlnkit/ClientModelBase.h"

namespace velt {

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

}  // namespace velt
