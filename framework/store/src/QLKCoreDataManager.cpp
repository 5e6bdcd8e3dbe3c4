/*
 * Owns the client's persistent store and the managed object context over it, and keeps the user's
 * current network and target choices in user defaults. The constructor opens the store. A file
 * that cannot be read is renamed aside and an empty store opened in its place, while any other
 * failure leaves a store-less context and a remembered error that saves return until
 * reopenStoreIfNeeded succeeds. Each replacement of the context bumps a generation counter, so a
 * background device import started earlier is not applied to the new context. The network view
 * model is either set from outside or made lazily and cached against the context and its change
 * count.
 */
#include "qlnkit/QLKCoreDataManager.h"

#include <ctime>
#include <filesystem>
#include <set>

#include "device_description.h"
#include "plat/notification_center.h"
#include "plat/queues.h"
#include "plat/user_defaults.h"
#include "qlnkit/ClientCertInfo.h"
#include "qlnkit/QLKCertificates.h"
#include "qlnkit/QLKErrors.h"
#include "qlnkit/QLKLogger.h"
#include "qlnkit/QLKNetworkViewModel.h"

namespace velt {

namespace {

// The tag that every log line written by this file carries.
constexpr const char* kClassTag = "QLNCoreDataManager";

void logInfo(const std::string& text) {
    QLKLogger::logOfType(QLKLogger::kInfo, kClassTag, text);
}

void logError(const std::string& text) {
    QLKLogger::logOfType(QLKLogger::kError, kClassTag, text);
}

// Moves an unreadable store (with its journal, if any) to a new name next to it; the name it was
// given, or nullopt when it could not be moved.
std::optional<std::string> setAside(const std::string& path) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // gmtime_r fills utc, so the stamp does not depend on the device's time zone.
    gmtime_r(&now, &utc);
    // Second precision in a compact form with no separators that a file name would reject.
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string target = path + ".unreadable-" + stamp;
    std::error_code error;
    // If that name is taken, for example by two set-asides in the same second, the suffixes -2, -3
    // and so on are tried up to -999. The rename then uses the last name tried.
    for (int n = 2; std::filesystem::exists(target, error) && n < 1000; ++n) {
        target = path + ".unreadable-" + stamp + "-" + std::to_string(n);
    }
    // A failed rename leaves the store where it is and reports nullopt, so the caller keeps the
    // failure instead of opening an empty store over the file.
    std::filesystem::rename(path, target, error);
    if (error) {
        return std::nullopt;
    }
    // A journal left beside the new empty store would be played back into it.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        // Each companion file is moved on its own, and a failure to move one is ignored.
        std::error_code ignored;
        if (std::filesystem::exists(path + suffix, ignored)) {
            std::filesystem::rename(path + suffix, target + suffix, ignored);
        }
    }
    return target;
}

}  // namespace

// Delegates with no dependencies, so the shared defaults and notification center are used.
QLKCoreDataManager::QLKCoreDataManager() : QLKCoreDataManager(Dependencies{}) {}

QLKCoreDataManager::QLKCoreDataManager(Dependencies dependencies) : dependencies_(dependencies) {
    // Any dependency left null falls back to the process-wide instance, so a caller may supply
    // only the ones it wants to replace.
    if (!dependencies_.defaults) {
        dependencies_.defaults = &plat::UserDefaults::standardUserDefaults();
    }
    if (!dependencies_.center) {
        dependencies_.center = &plat::NotificationCenter::defaultCenter();
    }
    // Opening never throws. A failure leaves store_ null and storeError_ set.
    openStore();
}

QLKCoreDataManager::~QLKCoreDataManager() = default;

std::string QLKCoreDataManager::storePath() {
    return qlkUserAppSupportPath() + "/" + kQLKStoreFileName;
}

void QLKCoreDataManager::openStore() {
    const auto model = qlkClientModel();
    const std::string path = storePath();
    // One try at opening. Only a store together with a context that loaded without error is kept,
    // so a failed try never replaces the current pair.
    const auto attempt = [&]() -> std::optional<plat::Error> {
        auto opened = plat::ObjectStore::open(path, model);
        if (!opened.store) {
            return opened.error;
        }
        auto context = std::make_unique<QLKManagedObjectContext>(model, opened.store);
        if (context->loadError()) {
            return context->loadError();
        }
        store_ = std::move(opened.store);
        context_ = std::move(context);
        // A cached view model belongs to the previous context, so it is cleared and rebuilt on
        // demand.
        madeViewModel_ = {};
        return std::nullopt;
    };
    auto failure = attempt();
    // The error code keeps exists from throwing. When the check itself fails, exists reports false
    // and nothing is set aside.
    std::error_code error;
    // Only a bad file is set aside: a store that another process holds locked, or whose folder or
    // disk cannot take a write, is fine and is used again once that ends.
    if (failure && plat::ObjectStore::isUnreadableFile(*failure) && !qlkStorageError(*failure) &&
        std::filesystem::exists(path, error)) {
        logError("Error initializing the PersistentStoreCoordinator: " +
                 failure->localizedDescription() + "\n" +
                 plat::Value(failure->userInfo()).description());
        if (const auto moved = setAside(path)) {
            logError("The store " + path + " could not be read (" +
                     failure->localizedDescription() + "); it was set aside as " + *moved +
                     " and an empty store replaces it until the next device refresh");
            // A second try, now with no file at the path, so a fresh empty store is opened there.
            failure = attempt();
        } else {
            logError("The unreadable store " + path + " could not be set aside");
        }
    }
    if (failure) {
        logError("Error initializing the PersistentStoreCoordinator: " +
                 failure->localizedDescription() + "\n" +
                 plat::Value(failure->userInfo()).description());
        // A failure that qlkStorageError recognizes is restated with the store's folder; any other
        // error is kept as it is.
        storeError_ = qlkStorageError(*failure, std::filesystem::path(path).parent_path().string())
                          .value_or(*failure);
        store_.reset();
        // Callers still get a context, one with no store behind it, so they need no null check.
        // saveContext returns storeError_ for it.
        context_ = std::make_unique<QLKManagedObjectContext>(model, nullptr);
        madeViewModel_ = {};
        return;
    }
    storeError_.reset();
    // Certificate files are pruned only after a successful open, when the records that name them
    // can be read.
    removeOrphanCertificateFiles();
}

std::optional<plat::Error> QLKCoreDataManager::reopenStoreIfNeeded() {
    // An open store is left alone; only a failed open is tried again.
    if (store_) {
        return std::nullopt;
    }
    openStore();
    if (!store_) {
        return storeError_;
    }
    logInfo("The store " + store_->path() + " is open again");
    // Work read from the store-less context must not be applied to the new one.
    ++contextGeneration_;
    // A view model set from outside was built over the old context's records, so it is dropped,
    // and quillonNetworkViewModel will make a new one.
    viewModel_.reset();
    return std::nullopt;
}

namespace {

// The serial a certificate file belongs to: "<serial>.pem" or "<serial>-<digits>.pem" with a
// lower-case hexadecimal serial; nullopt for every other name.
std::optional<std::string> certificateFileSerial(const std::string& name) {
    constexpr std::string_view kSuffix = ".pem";
    // The name needs at least one character before ".pem".
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) {
        return std::nullopt;
    }
    std::string stem = name.substr(0, name.size() - kSuffix.size());
    // Only the last dash separates the index. For example, "0a1b-3.pem" gives serial "0a1b", while
    // "0a1b-x.pem" is rejected because "x" is not digits.
    if (const auto dash = stem.rfind('-'); dash != std::string::npos) {
        const std::string index = stem.substr(dash + 1);
        if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        stem.resize(dash);
    }
    // Upper-case hexadecimal is rejected, so a file such as "0A1B.pem" is never taken for a
    // certificate and never removed.
    if (stem.empty() || stem.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return std::nullopt;
    }
    return stem;
}

}  // namespace

void QLKCoreDataManager::removeOrphanCertificateFiles() {
    // Without a readable store no record can show that a file is in use, so nothing is removed.
    if (!store_ || !context_) {
        return;
    }
    // The serials of every stored certificate record. A certificate-named file whose serial is not
    // in this set is deleted.
    std::set<std::string> named;
    for (const auto& object :
         fetchAllManagedObjectsWithName(ClientCertInfo::kEntityName, context_.get())) {
        if (const auto record = plat::ManagedObject::as<ClientCertInfo>(object.get())) {
            named.insert(record->serialHex());
        }
    }
    std::error_code error;
    std::filesystem::directory_iterator entries(qlkUserAppSupportPath(), error);
    // increment with an error code ends the loop on a read error instead of throwing, so a partial
    // listing removes only the entries it reached.
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const auto& entry = *entries;
        std::error_code ignored;
        // Directories and other non-regular entries are never touched.
        if (!entry.is_regular_file(ignored)) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        const auto serial = certificateFileSerial(name);
        // Names that do not look like certificate files are skipped. So is any file whose serial a
        // record still names, whatever its index suffix.
        if (!serial || named.count(*serial)) {
            continue;
        }
        if (std::filesystem::remove(entry.path(), ignored)) {
            logInfo("Removed " + name + ": no certificate record names it");
        }
    }
}

std::shared_ptr<QLKNetworkViewModel> QLKCoreDataManager::quillonNetworkViewModel() const {
    // A view model set from outside is returned before any made one.
    if (viewModel_) {
        return viewModel_;
    }
    auto& made = madeViewModel_;
    // The made model is rebuilt when none exists yet, when the context was replaced, or when the
    // context's change count has moved since it was made, so edits to the graph show on the next
    // call.
    if (!made.model || made.context != context_.get() ||
        made.changeCount != context_->changeCount()) {
        const auto owner = device();
        // With no device, the model is made over a null network and so holds no targets.
        made = {std::make_shared<QLKNetworkViewModel>(owner ? owner->firstNetwork() : nullptr),
                context_.get(), context_->changeCount()};
    }
    return made.model;
}

void QLKCoreDataManager::setQuillonNetworkViewModel(
    std::shared_ptr<QLKNetworkViewModel> viewModel) {
    viewModel_ = std::move(viewModel);
}

std::optional<std::string> QLKCoreDataManager::viewModelNetworkID() const {
    // Without a stored view model, the one that would be made is over the first network: no need
    // to group every target for its id.
    std::shared_ptr<ClientNetwork> network;
    if (viewModel_) {
        network = viewModel_->network();
    } else if (const auto owner = device()) {
        network = owner->firstNetwork();
    }
    return network ? network->networkID() : std::nullopt;
}

std::shared_ptr<ClientDevice> QLKCoreDataManager::device() const {
    return ClientDevice::firstAvailableDevice(context_.get());
}

std::shared_ptr<ClientNetwork> QLKCoreDataManager::currentNetwork() {
    // The stored id may name a network that has since been deleted, so it is looked up first.
    const auto stored = dependencies_.defaults->stringForKey(kCurrentNetworkKey);
    if (stored) {
        if (auto network = ClientNetwork::networkWithNetworkID(stored, false, context_.get())) {
            return network;
        }
        // When the stored id names no network and differs from the view model's network id, null
        // is returned and the stored choice is kept. When the two ids are equal, the choice falls
        // back to the first network below.
        if (stored != viewModelNetworkID()) {
            return nullptr;
        }
    }
    const auto owner = device();
    auto first = owner ? owner->firstNetwork() : nullptr;
    // The fallback is written back so that the next call finds it by id. With no device or no
    // network nothing is written and null is returned.
    if (first) {
        setCurrentNetwork(first.get());
    }
    return first;
}

std::shared_ptr<ClientTarget> QLKCoreDataManager::currentTarget() {
    const auto storedTarget = dependencies_.defaults->stringForKey(kCurrentTargetKey);
    if (storedTarget) {
        if (auto target = ClientTarget::targetWithId(storedTarget, context_.get())) {
            return target;
        }
        // A missing stored target is only replaced when the stored network id equals the view
        // model's network id. Otherwise null is returned and both choices stay as stored.
        if (dependencies_.defaults->stringForKey(kCurrentNetworkKey) != viewModelNetworkID()) {
            return nullptr;
        }
    }
    const auto owner = device();
    const auto network = owner ? owner->firstNetwork() : nullptr;
    // The fallback is the first target of the device's first network, whatever network is
    // currently chosen.
    auto first = network ? network->firstTarget() : nullptr;
    if (first) {
        setCurrentTarget(first.get());
    }
    return first;
}

void QLKCoreDataManager::setCurrentNetwork(const ClientNetwork* network) {
    storeChoice(kCurrentNetworkKey, network ? network->networkID() : std::nullopt);
}

void QLKCoreDataManager::setCurrentTarget(const ClientTarget* target) {
    storeChoice(kCurrentTargetKey, target ? target->targetID() : std::nullopt);
}

// A record without an id clears the choice.
void QLKCoreDataManager::storeChoice(const char* key, const std::optional<std::string>& id) {
    if (id) {
        dependencies_.defaults->setObject(plat::Value(*id), key);
    } else {
        dependencies_.defaults->removeObjectForKey(key);
    }
}

std::shared_ptr<ClientTarget> QLKCoreDataManager::targetWithId(
    const std::optional<std::string>& id) const {
    return ClientTarget::targetWithId(id, context_.get());
}

std::optional<plat::Error> QLKCoreDataManager::saveContext() {
    logInfo("Attempting to save context.");
    std::optional<plat::Error> error;
    // With no store, the remembered open error becomes the save's result and nothing is written.
    if (!store_) {
        error = storeError_;
    } else if ((error = context_->save())) {
        error =
            qlkStorageError(*error, std::filesystem::path(store_->path()).parent_path().string())
                .value_or(*error);
    }
    if (error) {
        logError("There was an error trying to save context");
        QLKLogger::logError(error);
        // What was not kept is not shown either: the graph is the stored one again, and the
        // work is done again from the start once the store can be written.
        context_->rollback();
        // A store found read-only stays so on its connection: the next refresh opens it again,
        // so that it is written once its folder or file system can be written again.
        if (store_ && isQLKStorageError(*error) && error->code() == kQLKStoreNotWritable) {
            // Dropping the store makes reopenStoreIfNeeded open it afresh; until then every save
            // returns this error.
            store_.reset();
            storeError_ = error;
        }
        return error;
    }
    logInfo("Context saved successfully");
    // A run's issued certificate is written before its record is saved: its files are not
    // orphans.
    if (!isGeneratingCertificates_) {
        removeOrphanCertificateFiles();
    }
    return std::nullopt;
}

void QLKCoreDataManager::restartManagedObjectContext() {
    logInfo("restartManagedObjectContext");
    // Bumping the generation turns away device imports that began over the old context.
    ++contextGeneration_;
    // A fresh context over the same store, so anything the old context held unsaved is discarded.
    context_ = std::make_unique<QLKManagedObjectContext>(qlkClientModel(), store_);
    madeViewModel_ = {};
}

void QLKCoreDataManager::importDeviceDescription(
    std::shared_ptr<const plat::Value::Dict> description, DeviceBlock completion) {
    // The queued blocks capture this as a raw pointer, and the weak pointer to alive_ lets them
    // tell whether the manager still exists.
    std::weak_ptr<const int> alive = alive_;
    // The generation at call time. A different value when the result arrives means the context was
    // replaced meanwhile.
    const auto generation = contextGeneration_;
    plat::BackgroundQueue::post([this, alive, generation, description = std::move(description),
                                 completion = std::move(completion)]() mutable {
        // Reading and checking the description runs on the background queue; only applying it
        // touches the context, on the main queue.
        auto read = std::make_shared<plat::Result<DeviceDescription>>(
            readCheckedDeviceDescription(*description));
        // The description refers to the answer's texts: both live until it is applied, and are
        // then released off the main thread.
        plat::MainQueue::post([this, alive, generation, read = std::move(read),
                               description = std::move(description),
                               completion = std::move(completion)]() mutable {
            // This moves read and description into an empty background block, so read must not be
            // used after it. That is why the error is copied before release below.
            const auto release = [&] {
                plat::BackgroundQueue::post(
                    [read = std::move(read), description = std::move(description)] {});
            };
            // When the manager is gone, completion is never called.
            if (alive.expired()) {
                release();
                return;
            }
            if (!read->ok()) {
                const auto& error = read->error();
                // A failure reason found in userInfo as text is logged in preference to the
                // general description.
                const auto reason = error.userInfo().find("NSLocalizedFailureReason");
                logError("The device description was not stored: " +
                         (reason != error.userInfo().end() && reason->second.asString()
                              ? *reason->second.asString()
                              : error.localizedDescription()));
                auto failure = error;
                release();
                completion(nullptr, failure);
                return;
            }
            // This is checked after validity, so an invalid description reports its own error even
            // when the context was replaced.
            if (generation != contextGeneration_) {
                logError("The device description was not stored: the store was reset meanwhile");
                release();
                completion(nullptr, qlkErrorWithCode(-1));
                return;
            }
            // The description is applied to the current context; this method does not save it.
            auto device = applyDeviceDescription(read->value(), context_.get());
            release();
            completion(std::move(device), std::nullopt);
        });
    });
}

std::optional<plat::Error> QLKCoreDataManager::deleteDevice() {
    logInfo("deleteDevice");
    // Every device is deleted, and the model's cascade rules take its networks, targets, endpoints
    // and certificate records with it.
    deleteAllManagedObjects(
        fetchAllManagedObjectsWithName(ClientDevice::kEntityName, context_.get()), nullptr,
        context_.get());
    // The context is restarted even when the save fails, and the save's error is still returned.
    auto error = saveContext();
    restartManagedObjectContext();
    return error;
}

}  // namespace velt
