/*
 * A stored certificate record. It holds a serial, an expiry, a renew flag and lists of related
 * serials (anchors, extras, intermediates, CRLs), each read from and written to the record's
 * stored values, plus the network it belongs to. certInfoWithSerial returns the first record with
 * a serial, or inserts one. Deletion goes through prepareForDeletion, which defers removeUnlisted
 * until the context saves. removeUnlisted deletes the keychain item and files only when no
 * surviving record has the same serial, and removes a listed serial's keychain data only when no
 * survivor lists it.
 */
#include "qlnkit/ClientCertInfo.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "client_records.h"
#include "qlnkit/QLKCertificates.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKLogger.h"
#include "qlnkit/QLKRevocationLists.h"
#include "velt/hex.h"

namespace velt {

using namespace client_model;

plat::FetchRequest ClientCertInfo::fetchRequest() {
    return {kEntityName, std::nullopt, Value()};
}

// nullopt when the stored value is absent or is not data; otherwise the bytes are copied out.
std::optional<Data> ClientCertInfo::serial() const {
    const Value stored = value(kCertInfoSerial);
    const auto* data = stored.asData();
    return data ? std::optional<Data>(*data) : std::nullopt;
}

// An empty string when no data is stored; deleteFile uses that empty case to refuse to match any
// file.
std::string ClientCertInfo::serialHex() const {
    const Value stored = value(kCertInfoSerial);
    const auto* data = stored.asData();
    return data ? hexString(*data) : std::string();
}

std::optional<plat::Value::Date> ClientCertInfo::expiresAt() const {
    const Value stored = value(kCertInfoExpiresAt);
    const auto* date = stored.asDate();
    return date ? std::optional<plat::Value::Date>(*date) : std::nullopt;
}

// false both when the flag was never set and when it is stored as false.
bool ClientCertInfo::renew() const {
    const Value stored = value(kCertInfoRenew);
    const auto* flag = stored.asBool();
    return flag && *flag;
}

// nullopt when the list is not stored, as stringsValue reads it.
std::optional<QLKStrings> ClientCertInfo::anchors() const {
    return stringsValue(*this, kCertInfoAnchors);
}

std::optional<QLKStrings> ClientCertInfo::extras() const {
    return stringsValue(*this, kCertInfoExtras);
}

std::optional<QLKStrings> ClientCertInfo::intermediates() const {
    return stringsValue(*this, kCertInfoIntermediates);
}

std::optional<QLKStrings> ClientCertInfo::crls() const {
    return stringsValue(*this, kCertInfoCrls);
}

// nullopt writes an empty Value and clears the stored serial.
void ClientCertInfo::setSerial(std::optional<Data> v) {
    setValue(kCertInfoSerial, v ? Value(std::move(*v)) : Value());
}

void ClientCertInfo::setExpiresAt(std::optional<plat::Value::Date> v) {
    setValue(kCertInfoExpiresAt, v ? Value(*v) : Value());
}

// Always stores a bool; unlike the optional setters, it cannot clear the value.
void ClientCertInfo::setRenew(bool v) {
    setValue(kCertInfoRenew, Value(v));
}

void ClientCertInfo::setAnchors(std::optional<QLKStrings> v) {
    setStrings(*this, kCertInfoAnchors, std::move(v));
}

void ClientCertInfo::setExtras(std::optional<QLKStrings> v) {
    setStrings(*this, kCertInfoExtras, std::move(v));
}

void ClientCertInfo::setIntermediates(std::optional<QLKStrings> v) {
    setStrings(*this, kCertInfoIntermediates, std::move(v));
}

void ClientCertInfo::setCrls(std::optional<QLKStrings> v) {
    setStrings(*this, kCertInfoCrls, std::move(v));
}

std::shared_ptr<ClientNetwork> ClientCertInfo::network() const {
    return as<ClientNetwork>(object(kCertInfoNetwork));
}

void ClientCertInfo::setNetwork(const std::shared_ptr<ClientNetwork>& network) {
    setObject(kCertInfoNetwork, network.get());
}

// Find-or-create: the first match kept by keepFirst is returned, and a record is inserted only
// when none exists. With a context, the caller always gets a record. For example, serial bytes 0A
// 0B with no stored match give a new record whose serial is 0A 0B.
std::shared_ptr<ClientCertInfo> ClientCertInfo::certInfoWithSerial(
    const Data& serial, QLKManagedObjectContext* context) {
    if (!context) {
        logError("ClientCertInfo",
                 "ClientCertInfo: context was nil when trying to search for ClientCertInfo object");
        return nullptr;
    }
    auto found = keepFirst<ClientCertInfo>(
        fetchObjectsWithEntityName(kEntityName, "serial", Value(serial), context), context);
    if (found) {
        return found;
    }
    auto record = std::static_pointer_cast<ClientCertInfo>(context->insert(kEntityCertInfo));
    record->setSerial(serial);
    return record;
}

// The hex text is turned into bytes by dataWithHex before the lookup.
std::shared_ptr<ClientCertInfo> ClientCertInfo::certInfoWithSerial(
    const std::string& serialHex, QLKManagedObjectContext* context) {
    return certInfoWithSerial(dataWithHex(serialHex), context);
}

// Logs at warning level whatever the outcome: errSecSuccess as "success", any other status as its
// message followed by the number. Returns true only on success, so callers can return it directly.
bool ClientCertInfo::logOSStatus(plat::keychain::Status status,
                                 const std::optional<std::string>& description) {
    const std::string text =
        status == plat::keychain::errSecSuccess
            ? std::string("success")
            : fmt::format("{} ({})", plat::keychain::statusMessage(status), status);
    if (description) {
        QLKOSXLogger::shared().warning("logOSStatus: {}: {}", *description, text);
    } else {
        QLKOSXLogger::shared().warning("logOSStatus: {}", text);
    }
    return status == plat::keychain::errSecSuccess;
}

// Queries certificate items by serial number and logs the outcome with the serial in hex.
bool ClientCertInfo::deleteFromKeychainUsingSerial(const Data& serial) {
    plat::keychain::Attributes query;
    query.itemClass = plat::keychain::ItemClass::Certificate;
    query.serialNumber = serial;
    const auto status = QLKKeychainWrapper::keychain()->remove(query);
    return logOSStatus(status, "Delete ClientCertInfo: " + hexString(serial));
}

bool ClientCertInfo::deleteFromKeychain() {
    const auto bytes = serial();
    // The && short-circuits, so the keychain is never queried without a stored, non-empty serial.
    return bytes && !bytes->empty() && deleteFromKeychainUsingSerial(*bytes);
}

bool ClientCertInfo::deleteFile() {
    const std::string serial = serialHex();
    // Without a serial there is no name to match: never guess.
    if (serial.empty()) {
        return false;
    }
    // Certificate and CRL files live in the user's application support folder.
    const std::string folder = qlkUserAppSupportPath();
    // "<serial>-<n>.pem" exactly; another serial that merely ends in this one is not ours.
    removeCRLFiles(folder, serial);
    // The error_code overload keeps filesystem failures from throwing. The result is true only
    // when <serial>.pem existed and was removed.
    std::error_code error;
    return std::filesystem::remove(folder + "/" + serial + ".pem", error);
}

bool ClientCertInfo::deleteCertificate() {
    // Each deletion is run into its own variable before combining, so the file is removed even
    // when the keychain step fails.
    const bool keychain = deleteFromKeychain();
    const bool file = deleteFile();
    return keychain && file;
}

void ClientCertInfo::prepareForDeletion() {
    QLKLogger::logOfType(QLKLogger::kInfo, "ClientCertInfo",
                         "prepareForDeletion: Starting delete ClientCertInfo...");
    auto* context = this->context();
    // The shared owner captured below keeps this record alive until the deferred callback runs.
    auto self = std::static_pointer_cast<ClientCertInfo>(shared_from_this());
    // Without a context there is no save to wait for, so cleanup runs at once.
    if (!context) {
        return self->removeUnlisted(nullptr);
    }
    // Only once the deletion is kept: a save that fails leaves the record stored, and it needs
    // its certificate. The records that survive then decide what stays.
    context->afterSave([context, self] { self->removeUnlisted(context); });
}

void ClientCertInfo::removeUnlisted(QLKManagedObjectContext* context) {
    // What a surviving record still lists stays: a duplicate of the same serial, or a newer
    // record that shares an anchor.
    std::vector<std::shared_ptr<ClientCertInfo>> survivors;
    for (auto& other : fetchAllManagedObjectsWithName(kEntityName, context)) {
        // Survivors are every record of the entity except this one and those marked deleted.
        if (other.get() != this && !other->isDeleted()) {
            survivors.push_back(std::static_pointer_cast<ClientCertInfo>(std::move(other)));
        }
    }
    const auto own = serial();
    // A record without a serial shares nothing: own must hold a value to match. For example, this
    // record with serial 01 and a survivor with serial 01 leave the certificate in place.
    const bool serialShared =
        std::any_of(survivors.begin(), survivors.end(),
                    [&](const auto& other) { return own && other->serial() == own; });
    // A failed deletion is only logged; the listed serials below are still processed.
    if (!serialShared && !deleteCertificate()) {
        logError("ClientCertInfo", "Could not delete certificate " + serialHex());
    }
    // True when any survivor names the serial in its anchors, extras or intermediates; CRL lists
    // are not consulted.
    const auto listed = [&](const std::string& serial) {
        return std::any_of(survivors.begin(), survivors.end(), [&](const auto& other) {
            for (const auto& list : {other->anchors(), other->extras(), other->intermediates()}) {
                if (list && std::find(list->begin(), list->end(), serial) != list->end()) {
                    return true;
                }
            }
            return false;
        });
    };
    // For example, anchors [A, B] with a survivor that lists B remove only A's keychain data.
    for (const auto& list : {anchors(), extras(), intermediates()}) {
        for (const auto& serial : list.value_or(QLKStrings{})) {
            if (!listed(serial)) {
                QLKKeychainWrapper::removeData(serial);
            }
        }
    }
}

// Lists are comma-joined inside brackets, for example [A, B]. An unset expiry prints (null), a set
// one its whole seconds since 1970.
std::string ClientCertInfo::log() const {
    const auto joined = [](const std::optional<QLKStrings>& list) {
        std::string text;
        for (const auto& item : list.value_or(QLKStrings{})) {
            text += (text.empty() ? "" : ", ") + item;
        }
        return text;
    };
    const auto expires = expiresAt();
    std::string text = "---ClientCertInfo\n";
    text += "Serial: " + serialHex() + "\n";
    text += "Exires: " +
            (expires ? fmt::format("{}", static_cast<long long>(expires->secondsSince1970))
                     : std::string("(null)")) +
            "\n";
    text += "CRLs: [" + joined(crls()) + "]\n";
    text += "Anchors: [" + joined(anchors()) + "]\n";
    text += "Extras: [" + joined(extras()) + "]\n";
    text += "Intermediates: [" + joined(intermediates()) + "]\n";
    return text;
}

}  // namespace velt
