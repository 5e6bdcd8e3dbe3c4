#pragma once
// The device's keys and certificates: one RSA key pair per network in the keychain, the PKCS#10
// request made from it, PKCS#12 bundles of a keychain identity, and the certificates the service
// returns.
//
// Objects of this header are used by one thread at a time; none is locked. The keychain is the
// framework's (QLKKeychainWrapper::keychain()) unless one is given.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/keychain.h"
#include "plat/value.h"

namespace velt {

class ClientCertInfo;

using Data = std::vector<std::uint8_t>;

class QLKRSAKeyPair {
  public:
    // `name`: the device id and the network id joined by a point.
    static std::unique_ptr<QLKRSAKeyPair> keyPairWithName(std::string_view name);
    // Looks both keys up.
    explicit QLKRSAKeyPair(std::string_view name,
                           std::shared_ptr<plat::Keychain> keychain = nullptr);

    // UTF-8 of "com.stravik.velt.key.mac.<name>": the application tag of both keys.
    const Data& macTag() const { return macTag_; }
    // Both keys are in the keychain (a half pair counts as none, so generate() replaces it).
    bool hasKey() const { return hasKey_; }
    const std::optional<plat::keychain::Key>& publicKeyRef() const { return publicKey_; }
    const std::optional<plat::keychain::Key>& privateKeyRef() const { return privateKey_; }

    // Nothing when hasKey(); else erase() and a new 2048-bit pair (a failure is logged and leaves
    // no keys).
    void generate();
    // Deletes both keys of the tag; hasKey() is then false.
    void erase();
    // The export form: PKCS#1 public key, PKCS#8 private key; nullopt without keys.
    std::optional<Data> publicKeyData() const;
    std::optional<Data> privateKeyData() const;
    // The keychain identity of the private key (once its certificate is stored); nullopt, logged,
    // without one.
    std::optional<plat::keychain::Identity> identityRef() const;

    static plat::keychain::Attributes keyQueryWithTag(const Data& tag);

  private:
    void lookUp();

    std::shared_ptr<plat::Keychain> keychain_;
    Data macTag_;
    bool hasKey_ = false;
    std::optional<plat::keychain::Key> publicKey_;
    std::optional<plat::keychain::Key> privateKey_;
};

// A DER PKCS#10 request for a key pair: the public key only (empty subject, no attributes),
// signed with the private key and SHA-256. A failure is logged ("Error generating CSR: <reason>")
// and gives nullopt.
class QLKCertificateSigningRequest {
  public:
    static std::optional<Data> csrWithKeyPair(const QLKRSAKeyPair* keyPair);
    explicit QLKCertificateSigningRequest(const QLKRSAKeyPair* keyPair) : keyPair_(keyPair) {}
    std::optional<Data> generate();

  private:
    const QLKRSAKeyPair* keyPair_;
};

// A DER PKCS#12 bundle of an identity's private key and certificate (friendly name "name", no
// further certificates, the library's default algorithms), protected by the caller's password.
// A failure is logged ("Error generating PKCS#12 data: <reason>") and gives nullopt; a missing
// identity or password gives nullopt without a log line.
class QLKPKCS12Exporter {
  public:
    static std::optional<Data> pkcs12WithIdentity(
        const std::optional<plat::keychain::Identity>& identity,
        const std::optional<std::string>& password);
    // The identity's private key in its external representation (PKCS#1).
    static std::optional<Data> privateKeyFromIdentity(
        const std::optional<plat::keychain::Identity>& identity);
};

// A certificate as the service sends it: {"data": Base64 DER, "serial": text, "expires_at": s}.
class QLKCertificateObject {
  public:
    QLKCertificateObject() = default;
    QLKCertificateObject(std::optional<Data> data, std::optional<std::string> serial,
                         std::optional<double> expiresAt)
        : data_(std::move(data)), serial_(std::move(serial)), expiresAt_(expiresAt) {}

    // Members of the wrong type read as missing; "data" must be canonical Base64 (a line break or
    // any character outside the alphabet gives no data).
    static QLKCertificateObject objectFromDictionary(const plat::Value::Dict& dictionary);
    // One object per element that is a dictionary, in order.
    static std::vector<QLKCertificateObject> objectsFromArray(const plat::Value::Array& array);
    // From a stored certificate record: its serial as lower-case hexadecimal (the form files and
    // keychain accounts are named by) and its expiry; given data is set and saved to the keychain.
    static QLKCertificateObject objectFromClientCertInfo(const ClientCertInfo& info,
                                                         std::optional<Data> data = std::nullopt);

    const std::optional<Data>& data() const { return data_; }
    const std::optional<std::string>& serial() const { return serial_; }
    const std::optional<double>& expiresAt() const { return expiresAt_; }

    // The serial as lower-case hexadecimal; nullopt unless the service's text is non-empty,
    // even-length hexadecimal (it names a file and a keychain account).
    std::optional<std::string> normalizedSerial() const;

    // saveToKeychain(), then, only when that worked, the PEM file "<serial>.pem" in the
    // framework's Application Support folder.
    bool save(std::shared_ptr<plat::Keychain> keychain = nullptr) const;
    // The certificate item (label "Velt", serial-number attribute = the serial's bytes), replacing
    // the one of the same label and serial.
    bool saveToKeychain(std::shared_ptr<plat::Keychain> keychain = nullptr) const;
    // The PEM text, written to a temporary file and renamed over `path`.
    bool saveToFilePath(const std::string& path) const;
    // A generic password: account = the serial, value = the DER data, not shared.
    bool saveToSimpleKeychain() const;
    // The file name of the PEM file: "<normalized serial>.pem".
    std::optional<std::string> pemFileName() const;

    // Logs a non-zero status ("logOSStatus: <description>: <status text>") at warning level;
    // true for status 0.
    static bool logOSStatus(plat::keychain::Status status,
                            const std::optional<std::string>& description);

  private:
    std::optional<Data> data_;
    std::optional<std::string> serial_;
    std::optional<double> expiresAt_;
};

// The framework's Application Support folders: those of the common library (named after the main
// bundle's identifier), so the application and the framework name one folder.
std::string qlkUserAppSupportPath();
std::string qlkSystemAppSupportPath();

}  // namespace velt
