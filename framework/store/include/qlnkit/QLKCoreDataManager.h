#pragma once
// The owner of the device store: "Client.sqlite" in the framework's Application Support folder,
// one main-thread context over it, the user's chosen network and target (ids kept in the user
// defaults), the region menu's view model of the device's first network, and the device refresh
// and certificate flows.
//
// The store is opened in the constructor, before any use, and its records read then, but for the
// targets' endpoints: a target's are read when first used (a connection, a refresh), so that the
// region menu of a large account reads none. An endpoint read that fails (the store locked by
// another process) makes the next save fail, whose roll-back has them read again at their next
// use.
//
// A file that cannot be read (truncated, garbage) is logged, set aside under a new name
// ("Client.sqlite.unreadable-<time>", never deleted) and replaced by an empty store, which the
// next device refresh fills again. A store that cannot be used for a fault of its surroundings
// (locked by another process, folder not writable, disk full) is left as it is: the manager works
// on an empty graph, storeError() and every save report the fault (kQLKStorageErrorDomain), and
// the next device refresh opens it again, so the manager recovers once the fault has ended.
// Nothing is reported done that was not stored: a refresh whose save fails ends with the save's
// error.
//
// Certificate files ("<serial>.pem" and the revocation lists "<serial>-<n>.pem" in the
// Application Support folder) that no certificate record names are removed when the store is
// opened and after each save outside a certificate-generation run: a certificate issued while its
// record could not be kept would otherwise stay behind for ever.
//
// Main thread only. Records read from the context must not be used after
// restartManagedObjectContext() (they read as invalid).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/error.h"
#include "plat/object_graph.h"
#include "plat/run_loop.h"
#include "qlnkit/QLKClientModel.h"

namespace plat {
class NotificationCenter;
class UserDefaults;
}  // namespace plat

namespace velt {

class DeviceCredentials;
class QLKAPIManager;
class QLKNetworkViewModel;
class QLKTransporterManager;

inline constexpr const char* kCurrentNetworkKey = "CurrentNetworkKey";
inline constexpr const char* kCurrentTargetKey = "CurrentTargetKey";
inline constexpr const char* kQLKStoreFileName = "Client.sqlite";
// Posted (object nil, no user information) when a certificate-generation run in which a network
// needed a certificate ended without errors.
inline constexpr const char* kVeltCoreDataChanged = "kVeltCoreDataChanged";

class QLKCoreDataManager {
  public:
    // How long a generation run waits for a new certificate's revocation lists before it ends.
    // A slow list host must not hold the device update (and a connection waiting on it) for the
    // whole HTTP time-out: a list that comes later is still written, and the hourly refresh
    // fetches one that failed.
    static constexpr std::chrono::seconds kRevocationListWait{4};

    // What the manager works with; each nullptr stands for the process's own (standard user
    // defaults, the default notification centre, the shared API facade, the shared credentials),
    // taken when first needed.
    struct Dependencies {
        plat::UserDefaults* defaults = nullptr;
        plat::NotificationCenter* center = nullptr;
        QLKAPIManager* api = nullptr;
        DeviceCredentials* credentials = nullptr;
    };

    QLKCoreDataManager();
    explicit QLKCoreDataManager(Dependencies dependencies);
    ~QLKCoreDataManager();
    QLKCoreDataManager(const QLKCoreDataManager&) = delete;
    QLKCoreDataManager& operator=(const QLKCoreDataManager&) = delete;

    // The store's path: <framework Application Support>/Client.sqlite.
    static std::string storePath();

    QLKManagedObjectContext* managedObjectContext() const { return context_.get(); }
    // nullptr when no store could be opened.
    const std::shared_ptr<plat::ObjectStore>& persistentStoreCoordinator() const { return store_; }

    // The stored view model, else one over the first network of device() (not stored). That one
    // is made again only once the graph has changed: the calls before the first device refresh
    // (status, menu, bindings) share it. Callers do not change what they are given.
    std::shared_ptr<QLKNetworkViewModel> quillonNetworkViewModel() const;
    void setQuillonNetworkViewModel(std::shared_ptr<QLKNetworkViewModel> viewModel);

    bool isUpdatingDevice() const { return isUpdatingDevice_; }
    void setIsUpdatingDevice(bool value) { isUpdatingDevice_ = value; }
    bool isGeneratingCertificates() const { return isGeneratingCertificates_; }
    void setIsGeneratingCertificates(bool value) { isGeneratingCertificates_ = value; }

    // The first device record.
    std::shared_ptr<ClientDevice> device() const;
    // The network of "CurrentNetworkKey" when it exists; nil when the stored id finds nothing and
    // differs from the view model's network; else the device's first network, which is then
    // stored.
    std::shared_ptr<ClientNetwork> currentNetwork();
    // The same rules with "CurrentTargetKey" and the first network's first target.
    std::shared_ptr<ClientTarget> currentTarget();
    void setCurrentNetwork(const ClientNetwork* network);
    void setCurrentTarget(const ClientTarget* target);
    std::shared_ptr<ClientTarget> targetWithId(const std::optional<std::string>& id) const;

    // Non-owning.
    std::shared_ptr<QLKTransporterManager> transporterManager() const {
        return transporterManager_.lock();
    }
    void setTransporterManager(std::weak_ptr<QLKTransporterManager> manager) {
        transporterManager_ = std::move(manager);
    }

    // The revocation-list timer; the agent resets it at sign-out.
    plat::Timer* crlTimer() const { return crlTimer_.get(); }
    void setCrlTimer(std::unique_ptr<plat::Timer> timer) { crlTimer_ = std::move(timer); }

    // The fault that keeps the store from being used (kQLKStorageErrorDomain when it is one of
    // the storage faults), or nullopt while the store is open.
    const std::optional<plat::Error>& storeError() const { return storeError_; }
    // Opens the store again when it is not open: nullopt when it is open now (then the context is
    // a new one over it, and records of the old context read as invalid), else the fault.
    std::optional<plat::Error> reopenStoreIfNeeded();
    // Removes the certificate files no certificate record of the context names; only while the
    // store is open (its records are then the truth).
    void removeOrphanCertificateFiles();

    // Saves the context; the error (also logged; a storage fault as its kQLKStorageErrorDomain
    // error) or nullopt. Without a store, the store's fault.
    std::optional<plat::Error> saveContext();
    // A new context on the same store; every record of the old one reads as invalid.
    void restartManagedObjectContext();
    // Deletes every device record (and through them every record of the store, with their keys,
    // keychain items and files), saves, restarts the context. The save's error or nullopt.
    std::optional<plat::Error> deleteDevice();

    // Device refresh and certificates.
    using DeviceBlock =
        std::function<void(std::shared_ptr<ClientDevice> device, std::optional<plat::Error>)>;

    // Bounds of a device description from the service, far above any real answer. A longer list
    // makes the description an error; nothing of it is stored.
    static constexpr std::size_t kMaxNetworksPerDevice = 1000;
    static constexpr std::size_t kMaxTargetsPerNetwork = 50000;
    static constexpr std::size_t kMaxEndpointsPerTarget = 100000;
    static constexpr std::size_t kMaxEndpointsPerDevice = 500000;

    // Applies a device description from the service to the store (not saved). The description is
    // read and checked on a background queue: every list the store is reconciled with
    // ("networks", each network's "targets", each target's "openvpn") must be there as a list of
    // objects, networks and targets need their ids and endpoints their "fqdn", a "certificate"
    // is an object or null, and the bounds above hold. A description that fails is logged and
    // reported (framework error -1, the reason under "NSLocalizedFailureReason") and the store is
    // left as it was. A good one is applied on the main thread in one step, linear in its size, so
    // that the main loop serves other sources (the quit signal among them) while a large answer is
    // read, and no reader sees a half-applied device. The completion runs on the main queue, never
    // before this call returns; it gets an error, and nothing is applied, when the manager's
    // context was restarted (sign-out) meanwhile. The description is not changed while it is
    // read. Called on the main thread.
    void importDeviceDescription(std::shared_ptr<const plat::Value::Dict> description,
                                 DeviceBlock completion);
    using ErrorBlock = std::function<void(std::optional<plat::Error>)>;
    // Errors of one generation run, keyed "generateCertificateIfNeeded:<network id>".
    using GenerationErrors = std::map<std::string, plat::Error>;
    using GenerationBlock =
        std::function<void(std::optional<GenerationErrors> errors, bool generated)>;

    void refreshDeviceWithCompletionBlock(DeviceBlock completion);
    void updateDeviceWithCompletionBlock(ErrorBlock completion);
    void generateCertificatesIfNeededWithCompletionBlock(GenerationBlock completion);
    void generateCertificatesIfNeededFromDevice(const std::shared_ptr<ClientDevice>& device,
                                                GenerationBlock completion);
    void refreshCRLs();

    const Dependencies& dependencies() const { return dependencies_; }

  private:
    void openStore();
    std::optional<std::string> viewModelNetworkID() const;
    void storeChoice(const char* key, const std::optional<std::string>& id);

    Dependencies dependencies_;
    std::shared_ptr<plat::ObjectStore> store_;
    std::optional<plat::Error> storeError_;
    std::unique_ptr<QLKManagedObjectContext> context_;
    std::shared_ptr<QLKNetworkViewModel> viewModel_;
    // The view model made when none is stored, and the graph it was made from.
    struct MadeViewModel {
        std::shared_ptr<QLKNetworkViewModel> model;
        const QLKManagedObjectContext* context = nullptr;
        std::uint64_t changeCount = 0;
    };
    mutable MadeViewModel madeViewModel_;
    bool isUpdatingDevice_ = false;
    // Callers that asked while an update ran: they get that update's result when it ends.
    std::vector<ErrorBlock> joinedUpdates_;
    bool isGeneratingCertificates_ = false;
    std::weak_ptr<QLKTransporterManager> transporterManager_;
    std::unique_ptr<plat::Timer> crlTimer_;
    // Counts context restarts: an import read before a restart is not applied after it.
    std::uint64_t contextGeneration_ = 0;
    // Expires with the manager, for work that comes back from a background queue.
    std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
};

}  // namespace velt
