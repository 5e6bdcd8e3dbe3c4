// The device refresh and certificate flows come with the certificate work; until then each entry
// point reports that it is not available (never success).

#include "qlnkit/QLKCertificates.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKErrors.h"
#include "qlnkit/QLKLogger.h"

namespace velt {

namespace {

// Logs the same error line on each call and returns qlkErrorWithCode(-1); the stubs below go
// through it, so each of their calls leaves one log entry.
plat::Error unavailable() {
    QLKLogger::logOfType(QLKLogger::kError, "QLKCoreDataManager",
                         "Device refresh and certificate generation are not available");
    return qlkErrorWithCode(-1);
}

}  // namespace

// The completion runs at once, on the calling thread, with no device and the error; with no
// completion nothing is logged.
void QLKCoreDataManager::refreshDeviceWithCompletionBlock(DeviceBlock completion) {
    if (completion) {
        completion(nullptr, unavailable());
    }
}

void QLKCoreDataManager::updateDeviceWithCompletionBlock(ErrorBlock completion) {
    if (completion) {
        completion(unavailable());
    }
}

void QLKCoreDataManager::generateCertificatesIfNeededWithCompletionBlock(
    GenerationBlock completion) {
    // Passes the current device(), which the overload below ignores.
    generateCertificatesIfNeededFromDevice(device(), std::move(completion));
}

void QLKCoreDataManager::generateCertificatesIfNeededFromDevice(
    const std::shared_ptr<ClientDevice>&, GenerationBlock completion) {
    if (completion) {
        // One error, keyed by the step name, and false as the second argument.
        completion(GenerationErrors{{"generateCertificateIfNeeded:", unavailable()}}, false);
    }
}

void QLKCoreDataManager::refreshCRLs() {
    // Only logs the error; there is no caller to report to.
    unavailable();
}

bool ClientNetwork::needsToGenerateCertificate() const {
    const auto record = certificate();
    // Real logic, unlike the stubs: true when there is no record, its anchors list is unset, or
    // renew is set. Example: a record with anchors [] and renew false gives false, since an empty
    // list still counts as present.
    return !record || !record->anchors() || record->renew();
}

void ClientNetwork::generateCertificateIfNeeded(GenerateBlock completion) {
    if (completion) {
        // Hands back the current certificate record together with the error.
        completion(certificate(), unavailable(), false);
    }
}

void ClientNetwork::rsaKeyPair(bool,
                               std::function<void(std::shared_ptr<QLKRSAKeyPair>)> completion) {
    unavailable();
    // Logs first, then calls the completion with nullptr.
    if (completion) {
        completion(nullptr);
    }
}

std::optional<plat::keychain::Identity> ClientNetwork::identityRef() const {
    unavailable();
    return std::nullopt;
}

std::string ClientNetwork::identityDataPassword() {
    // Returns an empty string and, unlike the other stubs, logs nothing.
    return {};
}

std::optional<Data> ClientNetwork::identityData() const {
    unavailable();
    return std::nullopt;
}

std::shared_ptr<ClientCertInfo> ClientCertInfo::certInfromFromResponse(
    const QLKDeviceCertificatesResponse&, QLKManagedObjectContext*) {
    unavailable();
    return nullptr;
}

std::shared_ptr<ClientCertInfo> ClientCertInfo::certInfoFromGeneratedCertificate(
    const QLKCertificateObject&, QLKManagedObjectContext*) {
    unavailable();
    return nullptr;
}

std::optional<plat::keychain::Certificate> ClientCertInfo::certificateRef() const {
    unavailable();
    return std::nullopt;
}

std::optional<Data> ClientCertInfo::dataFromSimpleKeychain(const std::string&) {
    unavailable();
    return std::nullopt;
}

}  // namespace velt
