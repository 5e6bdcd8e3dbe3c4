// The device refresh, the certificate-generation run and the revocation-list refresh of the store
// manager, with the certificate steps of the network and certificate records: what a network
// needs, its key pair made in the background, its certificate requested, stored and its lists
// fetched.

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

#include "plat/http.h"
#include "plat/notification_center.h"
#include "plat/queues.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKAPIRequests.h"
#include "qlnkit/QLKCertificates.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKErrors.h"
#include "qlnkit/QLKHTTPSession.h"
#include "qlnkit/QLKLogger.h"
#include "qlnkit/QLKNetworkViewModel.h"
#include "qlnkit/QLKRevocationLists.h"
#include "qlnkit/QLKTransporterManager.h"
#include "velt/hex.h"

#ifndef QUILLON_PKCS12_EXPORT_PASSWORD
#error "QUILLON_PKCS12_EXPORT_PASSWORD comes from the build settings"
#endif

namespace velt {

namespace {
constexpr const char* kTag = "QLKCoreDataManager";
constexpr std::chrono::seconds kCRLRefreshInterval{3600};

void info(const std::string& text) {
    QLKLogger::logOfType(QLKLogger::kInfo, kTag, text);
}

QLKAPIManager& apiOf(const QLKCoreDataManager::Dependencies& d) {
    return d.api != nullptr ? *d.api : QLKAPIManager::sharedManager();
}

DeviceCredentials& credentialsOf(const QLKCoreDataManager::Dependencies& d) {
    return d.credentials != nullptr ? *d.credentials : QLKDeviceCredentials::credentials();
}

plat::NotificationCenter& centerOf(const QLKCoreDataManager::Dependencies& d) {
    return d.center != nullptr ? *d.center : plat::NotificationCenter::defaultCenter();
}

void fetchRevocationLists(const std::shared_ptr<ClientCertInfo>& record,
                          std::function<void()> done) {
    const QLKStrings urls =
        record->isValid() ? record->crls().value_or(QLKStrings{}) : QLKStrings{};
    const std::string serialHex = record->serialHex();
    if (urls.empty() || serialHex.empty()) {
        if (done) {
            plat::MainQueue::post(std::move(done));
        }
        return;
    }
    auto remaining = std::make_shared<std::size_t>(urls.size());
    for (std::size_t index = 0; index < urls.size(); ++index) {
        // The platform's shared session: the lists' hosts get no API version header.
        downloadCRLFile(
            *plat::http::Session::shared(), urls[index], qlkUserAppSupportPath(),
            crlFileName(serialHex, index), kMaximumRevocationListSize,
            // (A record replaced meanwhile gets no file: nothing would ever remove it.)
            [record, serialHex] {
                return record->isValid() && !record->isDeleted() &&
                       record->serialHex() == serialHex;
            },
            [url = urls[index], remaining, done](CRLDownload outcome) {
                if (outcome.error) {
                    // The list of the last good download stays; the next refresh tries again.
                    QLKLogger::logOfType(QLKLogger::kWarning, kTag,
                                         "refreshCRLs: could not download " + url + ": " +
                                             outcome.error->localizedDescription());
                } else if (outcome.rejected) {
                    QLKLogger::logOfType(
                        QLKLogger::kError, kTag,
                        "refreshCRLs: kept the previous list of " + url + ": " + *outcome.rejected);
                }
                if (--*remaining == 0 && done) {
                    done();
                }
            });
    }
}

// fetchRevocationLists with `done` called once: when every list has been handled or after
// QLKCoreDataManager::kRevocationListWait, whichever comes first. The downloads go on either way.
void fetchRevocationListsWithinWait(const std::shared_ptr<ClientCertInfo>& record,
                                    std::function<void()> done) {
    auto pending = std::make_shared<std::function<void()>>(std::move(done));
    const std::string serialHex = record->serialHex();
    plat::MainQueue::postAfter(QLKCoreDataManager::kRevocationListWait, [pending, serialHex] {
        if (*pending) {
            QLKLogger::logOfType(
                QLKLogger::kWarning, kTag,
                "Revocation lists of " + serialHex + " still downloading; going on without them");
            std::exchange(*pending, nullptr)();
        }
    });
    fetchRevocationLists(record, [pending] {
        if (*pending) {
            std::exchange(*pending, nullptr)();
        }
    });
}

constexpr const char* kNetworkTag = "ClientNetwork";
constexpr const char* kCertInfoTag = "ClientCertInfo";
constexpr const char* kCertificateLabel = "Velt";

void logNetwork(std::uint64_t type, const std::string& text) {
    QLKLogger::logOfType(type, kNetworkTag, text);
}

plat::Error missingMaterial() {
    return qlkErrorWithCode(-1);
}

// Key or certificate material that could not be made or kept: the keychain's fault when it has
// one (not running, locked), so that it is not shown as an unknown error.
plat::Error materialFault(DeviceCredentials& credentials) {
    if (const auto fault = credentials.checkKeychain()) {
        return qlkStorageError(*fault).value_or(*fault);
    }
    return missingMaterial();
}

std::optional<plat::Value::Date> expiryFrom(double seconds) {
    if (!std::isfinite(seconds)) {
        return std::nullopt;
    }
    // Whole seconds toward zero, in the full range of the date (expiries after 2038 stay as sent).
    return plat::Value::Date{std::trunc(seconds)};
}

// The serial texts of `objects`, each object's bytes stored in the keychain under its serial; false
// when one could not be stored. An item that already holds the same bytes (the chain a record in
// use shares) is left as it is: replacing it would take it away from that record for a moment.
bool storeChain(const std::vector<QLKCertificateObject>& objects, QLKStrings& serials) {
    bool stored = true;
    for (const QLKCertificateObject& object : objects) {
        const auto serial = object.normalizedSerial();
        if (!serial) {
            QLKLogger::logOfType(QLKLogger::kWarning, kCertInfoTag,
                                 "certInfromFromResponse: skipped a certificate without a "
                                 "hexadecimal serial");
            continue;
        }
        if ((!object.data() || ClientCertInfo::dataFromSimpleKeychain(*serial) != object.data()) &&
            !object.saveToSimpleKeychain()) {
            QLKLogger::logOfType(QLKLogger::kWarning, kCertInfoTag,
                                 "certInfromFromResponse: could not keep certificate " + *serial);
            stored = false;
        }
        serials.push_back(*serial);
    }
    return stored;
}

// The chain (anchors, extras, intermediates, in this order), the list addresses and `renew` NO of a
// certificate response, set on `record`; false when a chain certificate could not be stored.
bool setChainFromResponse(ClientCertInfo& record, const QLKDeviceCertificatesResponse& response) {
    QLKStrings anchors;
    QLKStrings extras;
    QLKStrings intermediates;
    bool stored = storeChain(response.anchors(), anchors);
    stored = storeChain(response.extras(), extras) && stored;
    stored = storeChain(response.intermediates(), intermediates) && stored;
    record.setAnchors(std::move(anchors));
    record.setExtras(std::move(extras));
    record.setIntermediates(std::move(intermediates));
    QLKStrings crls;
    if (response.crls()) {
        for (const plat::Value& url : *response.crls()) {
            if (const auto* text = url.asString()) {
                crls.push_back(*text);
            }
        }
    }
    record.setCrls(std::move(crls));
    record.setRenew(false);
    return stored;
}

// Removes a record that no network holds: one a replacement left when it was cut short (the
// process killed, the store not writable), with the keychain items and files it made. What a
// surviving record lists is kept (ClientCertInfo::prepareForDeletion).
void removeUnheldRecords(QLKManagedObjectContext* context) {
    bool removed = false;
    for (const auto& object :
         fetchAllManagedObjectsWithName(ClientCertInfo::kEntityName, context)) {
        const auto record = std::static_pointer_cast<ClientCertInfo>(object);
        if (!record->isDeleted() && !record->network()) {
            logNetwork(QLKLogger::kInfo,
                       "Removing certificate " + record->serialHex() + " of no network");
            context->deleteObject(*record);
            removed = true;
        }
    }
    if (removed) {
        if (auto error = context->save()) {
            QLKLogger::logError(error);
        }
    }
}

// Step 5 of the generation, in a later turn of the main queue: the issued certificate replaces the
// network's record, and its revocation lists are fetched.
//
// The record in use, its key, keychain items and files are untouched until the new certificate is
// stored whole: its record first (saved, held by no network, so that a start after a kill finds it
// and removes what it made), then the key (the one the request was made with), the keychain items
// and the file; then the network is moved to it and saved, and only then is the old record removed.
// Any failure on the way removes what the new one made and leaves the old one in use.
void storeIssuedCertificate(const std::shared_ptr<ClientNetwork>& network,
                            const std::shared_ptr<QLKRSAKeyPair>& pair,
                            const QLKDeviceCertificatesResponse& response,
                            DeviceCredentials& credentials,
                            const ClientNetwork::GenerateBlock& completion) {
    const QLKCertificateObject& entity = *response.entity();
    if (!network->isValid()) {
        completion(nullptr, missingMaterial(), false);
        return;
    }
    QLKManagedObjectContext* context = network->context();
    const auto current = network->certificate();
    const auto serial = entity.normalizedSerial();
    if (!serial) {
        logNetwork(QLKLogger::kError, "The service issued a certificate without a serial");
        completion(current, missingMaterial(), false);
        return;
    }
    // The service may issue the certificate in use again: then there is nothing to replace.
    const bool again = current && current->serial() == dataWithHex(*serial);
    const auto fail = [&](const std::shared_ptr<ClientCertInfo>& made, const std::string& what,
                          const std::optional<plat::Error>& error) {
        logNetwork(QLKLogger::kError,
                   "There was a problem trying to save the certificate " + *serial + ": " + what);
        if (error) {
            QLKLogger::logError(error);
        }
        if (made && !again) {
            // Removes its keychain item, file and chain items (those the old record lists stay).
            context->deleteObject(*made);
            if (auto undone = context->save()) {
                QLKLogger::logError(undone);
            }
        }
        // The store's or the keychain's own fault when there is one, never an unknown error.
        completion(
            network->isValid() ? network->certificate() : nullptr,
            error ? qlkStorageError(*error, qlkUserAppSupportPath()).value_or(missingMaterial())
                  : materialFault(credentials),
            false);
    };

    // 1. The record.
    const auto record =
        again ? current : ClientCertInfo::certInfoFromGeneratedCertificate(entity, context);
    if (!record) {
        completion(current, missingMaterial(), false);
        return;
    }
    if (!again) {
        if (auto error = context->save()) {
            fail(record, "the store cannot be written", error);
            return;
        }
    }
    // 2. The key.
    if (!pair || !pair->hasKey()) {
        fail(record, "its key is gone", std::nullopt);
        return;
    }
    // 3. The keychain items: its chain, then (4) the certificate's item and file.
    if (!setChainFromResponse(*record, response)) {
        fail(record, "its chain could not be kept", std::nullopt);
        return;
    }
    if (!entity.save()) {
        fail(record, "its keychain item or file could not be written", std::nullopt);
        return;
    }

    // 5. The network moves to it; the old record goes once that is saved.
    record->setNetwork(network);
    if (auto error = context->save()) {
        if (current && !again) {
            current->setNetwork(network);
        }
        fail(record, "the store cannot be written", error);
        return;
    }
    if (current && !again) {
        logNetwork(QLKLogger::kError, "Delete current certificate " + current->serialHex());
        context->deleteObject(*current);
        if (auto error = context->save()) {
            // The new certificate is in use; the old record, held by no network, goes at the next
            // run.
            QLKLogger::logError(error);
        }
    }
    // The lists now, not at the next hourly refresh: a tunnel should not start without them.
    fetchRevocationListsWithinWait(record, [network, completion] {
        completion(network->isValid() ? network->certificate() : nullptr, std::nullopt, true);
    });
}

void generateCertificateForNetwork(const std::shared_ptr<ClientNetwork>& network,
                                   QLKAPIManager& api, DeviceCredentials& credentials,
                                   ClientNetwork::GenerateBlock completion) {
    if (!network->needsToGenerateCertificate()) {
        completion(network->certificate(), std::nullopt, false);
        return;
    }
    if (!network->isValid()) {
        completion(network->certificate(), missingMaterial(), false);
        return;
    }
    network->rsaKeyPair(
        true, [network, &api, &credentials, completion](std::shared_ptr<QLKRSAKeyPair> pair) {
            if (!network->isValid()) {
                // Deleted while its pair was being made: the pair goes with it.
                if (pair && network->isDeleted()) {
                    pair->erase();
                }
                completion(nullptr, missingMaterial(), false);
                return;
            }
            if (!pair || !pair->hasKey()) {
                logNetwork(QLKLogger::kError, "RSAKeyPair doesn't have a key");
                completion(network->certificate(), materialFault(credentials), false);
                return;
            }
            const auto networkID = network->networkID();
            const auto request = QLKDeviceCertificatesRequest::requestWithCredentials(
                &credentials, networkID, pair.get());
            if (!request) {
                logNetwork(QLKLogger::kError,
                           "ClientNetwork: Could not generate DeviceCertificateRequest");
                completion(network->certificate(), missingMaterial(), false);
                return;
            }
            const std::string url = request->url;
            api.certificatesFromNetworkWithId(
                networkID, pair.get(),
                [network, pair, url, &credentials, completion](
                    std::shared_ptr<QLKDeviceCertificatesResponse> response,
                    std::optional<plat::Error> error) {
                    if (error || !response || !response->entity()) {
                        const auto current = network->isValid() ? network->certificate() : nullptr;
                        logNetwork(QLKLogger::kError,
                                   fmt::format("Request {}: There was a problem requesting the "
                                               "certificate: {} Error: {}",
                                               url, current ? current->serialHex() : "",
                                               error ? error->localizedDescription() : ""));
                        completion(nullptr, error ? *error : missingMaterial(), false);
                        return;
                    }
                    plat::MainQueue::post([network, pair, response, &credentials, completion] {
                        storeIssuedCertificate(network, pair, *response, credentials, completion);
                    });
                });
        });
}

}  // namespace

// ---- ClientNetwork ----

bool ClientNetwork::needsToGenerateCertificate() const {
    const auto record = certificate();
    return !record || !record->anchors() || record->renew();
}

void ClientNetwork::generateCertificateIfNeeded(GenerateBlock completion) {
    generateCertificateForNetwork(std::static_pointer_cast<ClientNetwork>(shared_from_this()),
                                  QLKAPIManager::sharedManager(),
                                  QLKDeviceCredentials::credentials(), std::move(completion));
}

void ClientNetwork::rsaKeyPair(bool generateIfNeeded,
                               std::function<void(std::shared_ptr<QLKRSAKeyPair>)> completion) {
    if (!isValid()) {
        logNetwork(QLKLogger::kError, "ClientNetwork was fault when trying to generate rsaKey");
        plat::MainQueue::post([completion] { completion(nullptr); });
        return;
    }
    const auto name = keyPairName();
    if (!name) {
        plat::MainQueue::post([completion] { completion(nullptr); });
        return;
    }
    plat::BackgroundQueue::post([name = *name, generateIfNeeded, completion] {
        std::shared_ptr<QLKRSAKeyPair> pair = QLKRSAKeyPair::keyPairWithName(name);
        if (generateIfNeeded && !pair->hasKey()) {
            pair->generate();
        }
        plat::MainQueue::post([pair, completion] { completion(pair); });
    });
}

std::optional<plat::keychain::Identity> ClientNetwork::identityRef() const {
    const auto pair = rsaKeyPair(false);
    return pair ? pair->identityRef() : std::nullopt;
}

std::string ClientNetwork::identityDataPassword() {
    // A build setting, never a text of the source.
    return QUILLON_PKCS12_EXPORT_PASSWORD;
}

std::optional<Data> ClientNetwork::identityData() const {
    const auto pair = rsaKeyPair(false);
    if (!pair) {
        logNetwork(QLKLogger::kError, "identityData: There was an error trying to get rsaKeyPair");
        return std::nullopt;
    }
    const auto identity = pair->identityRef();
    if (!identity) {
        logNetwork(QLKLogger::kError, "identityData: There was an error trying to get identityRef");
        return std::nullopt;
    }
    const std::string password = identityDataPassword();
    if (password.empty()) {
        logNetwork(QLKLogger::kError, "identityData: There was an error trying to get password");
        return std::nullopt;
    }
    return QLKPKCS12Exporter::pkcs12WithIdentity(identity, password);
}

// ---- ClientCertInfo ----

std::shared_ptr<ClientCertInfo> ClientCertInfo::certInfromFromResponse(
    const QLKDeviceCertificatesResponse& response, QLKManagedObjectContext* context) {
    const auto& entity = response.entity();
    const auto serial = entity ? entity->normalizedSerial() : std::nullopt;
    if (!serial) {
        return nullptr;
    }
    auto record = certInfoWithSerial(*serial, context);
    if (!record) {
        return nullptr;
    }
    record->setSerial(dataWithHex(*serial));
    record->setExpiresAt(entity->expiresAt() ? expiryFrom(*entity->expiresAt()) : std::nullopt);
    setChainFromResponse(*record, response);
    return record;
}

std::shared_ptr<ClientCertInfo> ClientCertInfo::certInfoFromGeneratedCertificate(
    const QLKCertificateObject& certificate, QLKManagedObjectContext* context) {
    const auto serial = certificate.normalizedSerial();
    if (!serial) {
        return nullptr;
    }
    auto record = certInfoWithSerial(*serial, context);
    if (record) {
        record->setSerial(dataWithHex(*serial));
        record->setExpiresAt(certificate.expiresAt() ? expiryFrom(*certificate.expiresAt())
                                                     : std::nullopt);
        record->setRenew(false);
    }
    return record;
}

std::optional<plat::keychain::Certificate> ClientCertInfo::certificateRef() const {
    plat::keychain::Attributes query;
    query.itemClass = plat::keychain::ItemClass::Certificate;
    query.label = kCertificateLabel;
    query.serialNumber = serial().value_or(Data{});
    std::vector<plat::keychain::Item> found;
    const auto status = QLKKeychainWrapper::keychain()->copyMatching(query, &found, 1);
    if (!logOSStatus(status, "Certificate ref for serial " + serialHex()) || found.empty()) {
        return std::nullopt;
    }
    return plat::keychain::Certificate::createWithData(found.front().data);
}

std::optional<Data> ClientCertInfo::dataFromSimpleKeychain(const std::string& serial) {
    return QLKKeychainWrapper::loadData(serial, false);
}

// ---- QLKCoreDataManager ----

void QLKCoreDataManager::refreshDeviceWithCompletionBlock(DeviceBlock completion) {
    info("Starting deviceWithCompletionBlock:");
    if (!credentialsOf(dependencies_).hasCredentials()) {
        info("No valid credentials found. Stopping device update.");
        completion(nullptr,
                   plat::Error("Quillon", 400,
                               {{plat::kLocalizedDescriptionKey, "Missing device credentials"}}));
        return;
    }
    // A store that could not be opened is tried again; while it fails, nothing is fetched that
    // could not be kept.
    if (auto fault = reopenStoreIfNeeded()) {
        completion(nullptr, std::move(fault));
        return;
    }
    apiOf(dependencies_)
        .fetchDeviceStatusWithCompletionBlock(
            [this, alive = std::weak_ptr<const int>(alive_), completion](
                std::shared_ptr<plat::Value::Dict> json, std::optional<plat::Error> error) {
                // The answer may come after this manager is gone: nothing is left to refresh.
                if (alive.expired()) {
                    return;
                }
                if (error || !json) {
                    completion(nullptr, error ? *error : qlkErrorWithCode(-1));
                    return;
                }
                importDeviceDescription(
                    std::move(json), [this, completion](std::shared_ptr<ClientDevice> device,
                                                        std::optional<plat::Error> error) {
                        if (error) {
                            completion(nullptr, std::move(error));
                            return;
                        }
                        if (auto unsaved = saveContext()) {
                            completion(nullptr, std::move(unsaved));
                            return;
                        }
                        setQuillonNetworkViewModel(QLKNetworkViewModel::initWithNetwork(
                            device ? device->firstNetwork() : nullptr));
                        if (const auto transporter = transporterManager()) {
                            transporter->refresh();
                        }
                        if (!crlTimer_) {
                            crlTimer_ = plat::RunLoop::current().addTimer(
                                kCRLRefreshInterval, kCRLRefreshInterval,
                                [this](plat::Timer&) { refreshCRLs(); });
                            refreshCRLs();
                        }
                        completion(device, std::nullopt);
                    });
            });
}

void QLKCoreDataManager::updateDeviceWithCompletionBlock(ErrorBlock completion) {
    info("updateDeviceWithCompletionBlock: Attempting to update device");
    if (isUpdatingDevice_) {
        info("Starting updateDeviceWithCompletionBlock: Prevent to update device.");
        if (!device()) {
            info("updateDeviceWithCompletionBlock device is nil");
        }
        // Joins the running update: answering now would tell the caller the device is fresh
        // while it is still being fetched.
        joinedUpdates_.push_back(std::move(completion));
        return;
    }
    info("Starting updateDeviceWithCompletionBlock:");
    isUpdatingDevice_ = true;
    auto finish = [this, completion](std::optional<plat::Error> error) {
        isUpdatingDevice_ = false;
        auto joined = std::exchange(joinedUpdates_, {});
        completion(error);
        for (auto& block : joined) {
            block(error);
        }
    };
    refreshDeviceWithCompletionBlock(
        [this, finish](std::shared_ptr<ClientDevice> device, std::optional<plat::Error> error) {
            if (error) {
                finish(std::move(error));
                return;
            }
            generateCertificatesIfNeededFromDevice(
                device, [finish](std::optional<GenerationErrors> errors, bool) {
                    finish(errors && !errors->empty() ? std::optional(errors->begin()->second)
                                                      : std::nullopt);
                });
        });
}

void QLKCoreDataManager::generateCertificatesIfNeededWithCompletionBlock(
    GenerationBlock completion) {
    generateCertificatesIfNeededFromDevice(device(), std::move(completion));
}

void QLKCoreDataManager::generateCertificatesIfNeededFromDevice(
    const std::shared_ptr<ClientDevice>& device, GenerationBlock completion) {
    info("generateCertificatesIfNeededFromDevice: Attempting to generate certificates");
    if (isGeneratingCertificates_) {
        info("generateCertificatesIfNeededFromDevice: Currently generating certificates");
        completion(std::nullopt, false);
        return;
    }
    isGeneratingCertificates_ = true;
    removeUnheldRecords(managedObjectContext());
    const auto networks = device && device->isValid()
                              ? device->networks()
                              : std::vector<std::shared_ptr<ClientNetwork>>{};
    if (networks.empty()) {
        info("Trying to generate certificates with 0 networks.");
        isGeneratingCertificates_ = false;
        completion(std::nullopt, false);
        return;
    }
    info(
        "generateCertificatesIfNeededFromDevice: Checking if a network needs to generate "
        "certificate");

    // The run ends once, when the scan and every network it started have finished, in whatever
    // order (a network may fail at once, during the scan), and reports every error collected.
    struct Run {
        GenerationErrors errors;
        std::size_t generated = 0;
        std::size_t pending = 1;  // the scan itself
        bool anyNeeded = false;
    };
    auto run = std::make_shared<Run>();
    // A network's request may answer after this manager is gone: its run then ends unreported.
    auto finish = [this, alive = std::weak_ptr<const int>(alive_), run, completion] {
        if (--run->pending != 0 || alive.expired()) {
            return;
        }
        if (run->anyNeeded && run->errors.empty()) {
            centerOf(dependencies_).post(kVeltCoreDataChanged);
        }
        isGeneratingCertificates_ = false;
        removeOrphanCertificateFiles();
        info(fmt::format("generateCertificatesIfNeededFromDevice: {} Certificates generated",
                         run->generated));
        completion(run->errors.empty() ? std::nullopt : std::optional(run->errors),
                   run->generated > 0);
    };
    for (const auto& network : networks) {
        if (!network->needsToGenerateCertificate()) {
            continue;
        }
        run->anyNeeded = true;
        ++run->pending;
        const std::string key = "generateCertificateIfNeeded:" + network->networkID().value_or("");
        generateCertificateForNetwork(
            network, apiOf(dependencies_), credentialsOf(dependencies_),
            [run, key, finish](std::shared_ptr<ClientCertInfo>, std::optional<plat::Error> error,
                               bool generated) {
                if (generated) {
                    ++run->generated;
                }
                if (error) {
                    run->errors.insert_or_assign(key, std::move(*error));
                }
                finish();
            });
    }
    finish();
}

void QLKCoreDataManager::refreshCRLs() {
    info("refreshCRLs");
    const auto owner = device();
    if (!owner) {
        return;
    }
    for (const auto& network : owner->networks()) {
        if (const auto record = network->certificate()) {
            fetchRevocationLists(record, nullptr);
        }
    }
}

}  // namespace velt
