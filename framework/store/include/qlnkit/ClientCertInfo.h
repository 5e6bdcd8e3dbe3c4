#pragma once
// A network's certificate record, and the keychain items and files it owns. The contract shared by
// all records is in qlnkit/QLKClientModel.h.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/keychain.h"
#include "qlnkit/ClientModelBase.h"

namespace velt {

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
    // Once the deletion is saved: deleteCertificate(), then the keychain data of every anchor,
    // extra and intermediate serial, each unless a record of `context` still lists it.
    void prepareForDeletion() override;

  private:
    void removeUnlisted(QLKManagedObjectContext* context);
};

}  // namespace velt
