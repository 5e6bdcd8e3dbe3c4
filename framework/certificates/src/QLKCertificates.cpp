/*
 * Keeps an RSA key pair in the keychain under a tag built from a name, signs a DER certificate
 * signing request with it through OpenSSL, exports a keychain identity as a PKCS#12 bundle, and
 * turns certificate dictionaries into objects that are stored as keychain items and PEM files. A
 * QLKRSAKeyPair looks its keys up when it is constructed, and generate only makes a pair when none
 * is found. The request and the bundle both parse exported key bytes with d2i calls, wipe the
 * private bytes, and collect one failure reason that is logged once. Certificate objects are keyed
 * by their normalized hexadecimal serial: the keychain item carries that serial with a fixed
 * label, and the file is named after it.
 */
#include "qlnkit/QLKCertificates.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "plat/base64.h"
#include "plat/openssl_ptr.h"
#include "plat/unique_fd.h"
#include "qlnkit/QLKClientModel.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKLogger.h"
#include "velt/app_support_paths.h"
#include "velt/hex.h"
#include "velt/null_safe.h"
#include "velt/pem_text.h"

namespace velt {

namespace {

using plat::keychain::Attributes;
using plat::keychain::ItemClass;
using plat::keychain::KeyClass;

// The label on every certificate item written here; certificateRef searches with the same label
// and the record's serial.
constexpr const char* kCertificateLabel = "Velt";

// An injected keychain takes precedence; a null one falls back to the shared wrapper keychain, so
// callers may pass nothing.
std::shared_ptr<plat::Keychain> orDefault(std::shared_ptr<plat::Keychain> keychain) {
    return keychain ? std::move(keychain) : QLKKeychainWrapper::keychain();
}

using Pkey = plat::openssl::KeyPtr;
using Req = plat::openssl::X509ReqPtr;
using Cert = plat::openssl::X509Ptr;
using Bio = plat::openssl::BioPtr;
using P12 = plat::openssl::Pkcs12Ptr;

// The library's pending errors, each as its text and a line feed, oldest first.
std::string errorQueue() {
    std::string out;
    // ERR_get_error pops the oldest error and returns 0 once the queue is empty, which ends the
    // loop; the queue is empty afterwards.
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        // Texts longer than the 256-byte buffer are cut short by ERR_error_string_n and are not
        // overrun.
        ERR_error_string_n(code, text, sizeof text);
        out += text;
        out += '\n';
    }
    return out;
}

// The pending errors as the library prints them.
std::string printedErrors() {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        // When the BIO cannot be allocated, the errors stay queued and an empty text is returned.
        return {};
    }
    // Printing also drains the queue, so a later errorQueue call does not repeat these errors.
    ERR_print_errors(bio.get());
    char* bytes = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &bytes);
    return n > 0 ? std::string(bytes, static_cast<std::size_t>(n)) : std::string();
}

// The bytes of a memory BIO, or the reason they cannot be had.
template <typename Write>
std::optional<Data> exportToBIO(Write&& write, const char* exportFailure, std::string* reason) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        *reason = "Failed to allocate mem BIO.";
        return std::nullopt;
    }
    // Follows the i2d_*_bio convention, where a result of zero or less means failure.
    if (write(bio.get()) <= 0) {
        *reason = exportFailure;
        return std::nullopt;
    }
    char* bytes = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &bytes);
    // An empty output is treated as a failure and is not returned as empty data.
    if (n <= 0 || bytes == nullptr) {
        *reason = "Can't get BIO buffer.";
        return std::nullopt;
    }
    // The bytes are copied out before the Bio wrapper frees the memory BIO at scope exit.
    return Data(bytes, bytes + n);
}

bool isHex(std::string_view text) {
    // all_of holds for an empty text, so callers must reject emptiness themselves;
    // normalizedSerial does.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

}  // namespace

std::string qlkUserAppSupportPath() {
    return userAppSupportPath();
}

std::string qlkSystemAppSupportPath() {
    return systemAppSupportPath();
}

// ---- QLKRSAKeyPair ----

std::unique_ptr<QLKRSAKeyPair> QLKRSAKeyPair::keyPairWithName(std::string_view name) {
    return std::make_unique<QLKRSAKeyPair>(name);
}

QLKRSAKeyPair::QLKRSAKeyPair(std::string_view name, std::shared_ptr<plat::Keychain> keychain)
    : keychain_(orDefault(std::move(keychain))) {
    // The same name always yields the same tag, so any two pairs built for one name share the same
    // keychain items.
    const std::string tag = "com.stravik.velt.key.mac." + std::string(name);
    macTag_.assign(tag.begin(), tag.end());
    // Looks up at construction, so hasKey already reflects the keychain before generate or any
    // export is called.
    lookUp();
}

Attributes QLKRSAKeyPair::keyQueryWithTag(const Data& tag) {
    Attributes query;
    query.itemClass = ItemClass::Key;
    query.applicationTag = tag;
    return query;
}

void QLKRSAKeyPair::lookUp() {
    publicKey_.reset();
    privateKey_.reset();
    // Both keys in one search (each a round trip to the keyring): the first of each class in
    // the keychain's order, as a search for that class alone finds it.
    std::vector<plat::keychain::Item> found;
    if (keychain_->copyMatching(keyQueryWithTag(macTag_), &found, 0) ==
        plat::keychain::errSecSuccess) {
        // Indexed by whether a key is private: slot 0 marks the public key taken, slot 1 the
        // private one. Later items of a class already seen are skipped, and items without a key
        // class are ignored.
        bool seen[2] = {false, false};
        for (const auto& item : found) {
            const auto keyClass = item.attributes.keyClass;
            if (!keyClass || seen[*keyClass == KeyClass::Private]) {
                continue;
            }
            seen[*keyClass == KeyClass::Private] = true;
            (*keyClass == KeyClass::Public ? publicKey_ : privateKey_) =
                plat::keychain::Key::fromDER(*keyClass, item.data);
        }
    }
    // A lone public or lone private key leaves hasKey false. generate then erases that half before
    // making a new pair.
    hasKey_ = publicKey_ && privateKey_;
}

void QLKRSAKeyPair::generate() {
    // An existing complete pair is kept, so repeated calls never replace a key that a certificate
    // request was made with.
    if (hasKey_) {
        return;
    }
    // Clears any half pair under the tag, so that lookUp finds only the new pair.
    erase();
    std::optional<plat::keychain::KeyPair> pair;
    const auto status = keychain_->generateKeyPair(2048, macTag_, &pair);
    if (status != plat::keychain::errSecSuccess || !pair) {
        QLKLogger::logOfType(
            QLKLogger::kError, "QLKRSAKeyPair",
            fmt::format("generate: There was an error when trying to generate Public and Private "
                        "key: {}",
                        status));
        // On failure the keys were already reset by erase, so hasKey stays false and callers see
        // no key.
        return;
    }
    publicKey_ = std::move(pair->publicKey);
    privateKey_ = std::move(pair->privateKey);
    hasKey_ = true;
}

void QLKRSAKeyPair::erase() {
    for (KeyClass keyClass : {KeyClass::Public, KeyClass::Private}) {
        Attributes query = keyQueryWithTag(macTag_);
        query.keyClass = keyClass;
        const auto status = keychain_->remove(query);
        // An absent key counts as removed, so erasing a pair that was never made logs nothing.
        if (status != plat::keychain::errSecSuccess &&
            status != plat::keychain::errSecItemNotFound) {
            QLKLogger::logOfType(
                QLKLogger::kError, "QLKRSAKeyPair",
                fmt::format("erase: There was an error when trying to delete {} key: {}",
                            keyClass == KeyClass::Public ? "Public" : "Private", status));
        }
    }
    publicKey_.reset();
    privateKey_.reset();
    hasKey_ = false;
}

std::optional<Data> QLKRSAKeyPair::publicKeyData() const {
    if (!hasKey_) {
        return std::nullopt;
    }
    // Dereferencing is guarded by hasKey_, which is only true while both keys are held.
    return publicKey_->exportedData();
}

std::optional<Data> QLKRSAKeyPair::privateKeyData() const {
    if (!hasKey_) {
        return std::nullopt;
    }
    return privateKey_->exportedData();
}

std::optional<plat::keychain::Identity> QLKRSAKeyPair::identityRef() const {
    if (!hasKey_) {
        QLKLogger::logOfType(QLKLogger::kInfo, "QLKRSAKeyPair",
                             "hasKey was NO while trying to get identityRef");
        return std::nullopt;
    }
    std::optional<plat::keychain::Identity> identity;
    const auto status = keychain_->copyIdentity(keyQueryWithTag(macTag_), &identity);
    if (status != plat::keychain::errSecSuccess) {
        QLKLogger::logOfType(
            QLKLogger::kError, "QLKRSAKeyPair",
            fmt::format(
                "identityRef: There was an error trying to get identityRef from keypair: {}",
                status));
        return std::nullopt;
    }
    return identity;
}

// ---- QLKCertificateSigningRequest ----

std::optional<Data> QLKCertificateSigningRequest::csrWithKeyPair(const QLKRSAKeyPair* keyPair) {
    // A null key pair is accepted and fails later with the reason "No public key data".
    return QLKCertificateSigningRequest(keyPair).generate();
}

std::optional<Data> QLKCertificateSigningRequest::generate() {
    std::string reason;
    auto result = [&]() -> std::optional<Data> {
        // Clears errors left by earlier calls, so errorQueue reports only those of this attempt.
        ERR_clear_error();
        const auto publicData = keyPair_ ? keyPair_->publicKeyData() : std::nullopt;
        if (!publicData) {
            reason = "No public key data";
            return std::nullopt;
        }
        auto privateData = keyPair_->privateKeyData();
        if (!privateData) {
            reason = "No private key data";
            return std::nullopt;
        }
        const unsigned char* p = publicData->data();
        // With EVP_PKEY_RSA, d2i_PublicKey parses a PKCS#1 RSAPublicKey, so the exported public
        // bytes must be in that form.
        Pkey publicKey(
            d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(publicData->size())));
        if (!publicKey) {
            reason = "Failed to add public key data to EVP_PKEY object because " + errorQueue();
            return std::nullopt;
        }
        p = privateData->data();
        Pkey privateKey(
            d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(privateData->size())));
        // The private bytes are wiped right after parsing, before the null check, so they are
        // cleared on both the success and the failure path.
        OPENSSL_cleanse(privateData->data(), privateData->size());
        if (!privateKey) {
            reason = "Failed to add private key data to EVP_PKEY object because " + errorQueue();
            return std::nullopt;
        }
        Req request(X509_REQ_new());
        if (!request) {
            reason = "Failed to allocate X509_REQ object.";
            return std::nullopt;
        }
        if (X509_REQ_set_pubkey(request.get(), publicKey.get()) != 1) {
            reason = "Failed to add keys to the X509_REQ.";
            return std::nullopt;
        }
        // A private key of another pair would sign a request that does not verify.
        if (X509_REQ_sign(request.get(), privateKey.get(), EVP_sha256()) <= 0 ||
            X509_REQ_verify(request.get(), publicKey.get()) != 1) {
            reason = "Failed to sign X509_REQ.";
            return std::nullopt;
        }
        // The request is returned as DER, not PEM.
        return exportToBIO([&](BIO* bio) { return i2d_X509_REQ_bio(bio, request.get()); },
                           "Failed to export X509_REQ to BIO.", &reason);
    }();
    if (!result) {
        // Every failure path above sets reason, so a single log line covers them all.
        HVLogger::shared().error("Error generating CSR: {}", reason);
    }
    return result;
}

// ---- QLKPKCS12Exporter ----

std::optional<Data> QLKPKCS12Exporter::pkcs12WithIdentity(
    const std::optional<plat::keychain::Identity>& identity,
    const std::optional<std::string>& password) {
    // Both values are required, but an empty password is accepted here; identityData is the caller
    // that rejects an empty one.
    if (!identity || !password) {
        return std::nullopt;
    }
    std::string reason;
    auto result = [&]() -> std::optional<Data> {
        ERR_clear_error();
        const Data& der = identity->certificate.data();
        if (der.empty()) {
            reason = "Unable to copy certificate data from certificate.";
            return std::nullopt;
        }
        const unsigned char* p = der.data();
        Cert certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (!certificate) {
            reason = "Unable to import DER certificate to openssl X509.";
            return std::nullopt;
        }
        auto keyData = identity->privateKey.externalRepresentation();
        if (!keyData) {
            reason = "Unable to export key to external representation.";
            return std::nullopt;
        }
        p = keyData->data();
        Pkey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(keyData->size())));
        // The exported key bytes are wiped right after parsing, as in the request generation.
        OPENSSL_cleanse(keyData->data(), keyData->size());
        if (!key) {
            reason = "Failed to add private key data to EVP_PKEY object.";
            return std::nullopt;
        }
        plat::openssl::CertStackPtr chain(sk_X509_new_null());
        if (!chain) {
            reason = "Could not allocate chain stack.";
            return std::nullopt;
        }
        // The chain is empty, so the bundle holds only the leaf certificate and its key under the
        // friendly name "name". The zeros select the library defaults for the algorithms,
        // iteration counts and key type.
        P12 bundle(PKCS12_create(password->c_str(), "name", key.get(), certificate.get(),
                                 chain.get(), 0, 0, 0, 0, 0));
        if (!bundle) {
            reason = "Failed to create PKCS#12 bundle. " + printedErrors();
            return std::nullopt;
        }
        return exportToBIO([&](BIO* bio) { return i2d_PKCS12_bio(bio, bundle.get()); },
                           "Failed to export PKCS12 to BIO.", &reason);
    }();
    if (!result) {
        QLKOSXLogger::shared().error("Error generating PKCS#12 data: {}", reason);
    }
    return result;
}

std::optional<Data> QLKPKCS12Exporter::privateKeyFromIdentity(
    const std::optional<plat::keychain::Identity>& identity) {
    if (!identity) {
        return std::nullopt;
    }
    // Returns the raw private key bytes; wiping them is left to the caller.
    return identity->privateKey.externalRepresentation();
}

// ---- QLKCertificateObject ----

QLKCertificateObject QLKCertificateObject::objectFromDictionary(
    const plat::Value::Dict& dictionary) {
    QLKCertificateObject object;
    // A field that is missing, null or of another type leaves its member empty, so any dictionary
    // still yields an object.
    if (auto data = nonNullObjectForKey(dictionary, "data"); data && data->asString()) {
        object.data_ = plat::base64Decode(*data->asString());
    }
    if (auto serial = nonNullObjectForKey(dictionary, "serial"); serial && serial->asString()) {
        object.serial_ = *serial->asString();
    }
    if (auto expires = nonNullObjectForKey(dictionary, "expires_at");
        expires && expires->isNumber()) {
        object.expiresAt_ = expires->doubleValue();
    }
    return object;
}

std::vector<QLKCertificateObject> QLKCertificateObject::objectsFromArray(
    const plat::Value::Array& array) {
    std::vector<QLKCertificateObject> objects;
    for (const plat::Value& element : array) {
        // Elements that are not dictionaries are dropped, so the result may be shorter than the
        // array.
        if (const auto* dictionary = element.asDict()) {
            objects.push_back(objectFromDictionary(*dictionary));
        }
    }
    return objects;
}

QLKCertificateObject QLKCertificateObject::objectFromClientCertInfo(const ClientCertInfo& info,
                                                                    std::optional<Data> data) {
    QLKCertificateObject object;
    // An empty serial text leaves the serial unset, which makes normalizedSerial fail later.
    if (const std::string serial = info.serialHex(); !serial.empty()) {
        object.serial_ = serial;
    }
    if (const auto expires = info.expiresAt()) {
        object.expiresAt_ = expires->secondsSince1970;
    }
    if (data) {
        object.data_ = std::move(data);
        // Writing to the keychain is a side effect of building the object from data, and its
        // result is ignored.
        object.saveToKeychain();
    }
    return object;
}

std::optional<std::string> QLKCertificateObject::normalizedSerial() const {
    // Example: "0a1B" has even length and is hexadecimal, so it is turned into bytes and
    // re-encoded by hexString. Serials that differ only in letter case therefore give the same
    // text. An odd length such as "abc" gives nullopt.
    if (!serial_ || serial_->empty() || serial_->size() % 2 != 0 || !isHex(*serial_)) {
        return std::nullopt;
    }
    return hexString(dataWithHex(*serial_));
}

std::optional<std::string> QLKCertificateObject::pemFileName() const {
    const auto serial = normalizedSerial();
    // The file name is the normalized serial followed by ".pem", and there is none without a valid
    // serial.
    return serial ? std::optional(*serial + ".pem") : std::nullopt;
}

bool QLKCertificateObject::logOSStatus(plat::keychain::Status status,
                                       const std::optional<std::string>& description) {
    if (status == plat::keychain::errSecSuccess) {
        return true;
    }
    // The message gets both the platform text and the numeric status; the false result lets
    // callers return this check directly.
    const std::string text = fmt::format("{} ({})", plat::keychain::statusMessage(status), status);
    if (description) {
        HVLogger::shared().warning("logOSStatus: {}: {}", *description, text);
    } else {
        HVLogger::shared().warning("logOSStatus: {}", text);
    }
    return false;
}

bool QLKCertificateObject::saveToKeychain(std::shared_ptr<plat::Keychain> keychain) const {
    keychain = orDefault(std::move(keychain));
    const auto serial = normalizedSerial();
    if (!serial) {
        HVLogger::shared().warning("CertificateObject: refused serial that is not hexadecimal");
        return false;
    }
    // Unreadable data does not stop the method: the existing item is still removed below, and add
    // is skipped with errSecParam.
    const auto certificate =
        data_ ? plat::keychain::Certificate::createWithData(*data_) : std::nullopt;
    if (certificate) {
        HVLogger::shared().debug("Successfully created certRef");
    } else {
        HVLogger::shared().warning("Could not create certRef");
    }
    Attributes item;
    item.itemClass = ItemClass::Certificate;
    item.label = kCertificateLabel;
    item.serialNumber = dataWithHex(*serial);
    // Removes the item before adding, so saving the same serial again replaces it instead of
    // failing as a duplicate. The accessibility is set only afterwards, so the removal query
    // matches items whatever their accessibility.
    keychain->remove(item);
    item.accessible = plat::keychain::Accessible::AfterFirstUnlockThisDeviceOnly;
    const auto status =
        certificate ? keychain->add(item, certificate->data()) : plat::keychain::errSecParam;
    return logOSStatus(status,
                       fmt::format("CertificateObject: Saved serial {} to keychain", *serial));
}

bool QLKCertificateObject::saveToFilePath(const std::string& path) const {
    if (!data_ || data_->empty()) {
        return false;
    }
    const std::string body = pemText("CERTIFICATE", *data_);
    // A reader (the connect path) never sees a half-written file.
    const std::string temporary = path + ".tmp";
    // O_TRUNC overwrites a temporary file left by an earlier failed write.
    plat::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        return false;
    }
    const bool written =
        ::write(fd.get(), body.data(), body.size()) == static_cast<ssize_t>(body.size());
    // The close result is checked as well, since write errors can surface only when the file is
    // closed.
    const bool closed = fd.close();
    // On POSIX, rename replaces the old file in one step, so the previous file stays whole until
    // the new one is complete. Any failure removes the temporary file.
    if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool QLKCertificateObject::save(std::shared_ptr<plat::Keychain> keychain) const {
    const auto name = pemFileName();
    // The keychain item is written first, so a failed keychain write leaves the existing PEM file
    // untouched.
    if (!name || !saveToKeychain(std::move(keychain))) {
        return false;
    }
    return saveToFilePath(qlkUserAppSupportPath() + "/" + *name);
}

bool QLKCertificateObject::saveToSimpleKeychain() const {
    const auto serial = normalizedSerial();
    // Empty data is refused. The bytes are stored under the normalized serial, the same key
    // dataFromSimpleKeychain reads them back with.
    if (!serial || !data_ || data_->empty()) {
        return false;
    }
    return QLKKeychainWrapper::saveData(
        *data_, *serial, plat::keychain::Accessible::AfterFirstUnlockThisDeviceOnly, false);
}

}  // namespace velt
