#pragma once
// AppDelegate: the application's start-up, its registered defaults, the long-lived objects (data
// store, region manager, connection controller and its bindings) and the quit.
//
// applicationDidFinishLaunching() runs the start-up in order: brand names, the read-only-volume
// refusal, logging, usage reports, the cryptographic library, the registered defaults, the
// synced preferences (one sync when signed in and not a new version; a 300 s timer), the
// software-update feed, the notification centre, the helper check (quits on failure, presenting
// its error when there is one), the routing exceptions (to veltd, from a background queue), the
// data store (and, signed in, the HTTP library loaded and the service connected off the main
// thread, ahead of the refresh's request), the region manager,
// the controller, the screen's items, the bundle-name check, the first-run actions or the
// controller's refresh, and "LastVersionRun".
//
// applicationWillTerminate() runs the quit in order: the controller's manualDisconnect when the
// status is not 0, the preferences window closed, the controller's terminate (interface unlocked,
// management server stopped), veltd's terminate when the link exists and the bundle-name check
// passed, the pending synced-preference updates stashed, the defaults written.
//
// The screen's steps go to the AppScreen given in the Environment; quitting goes to its `quit`.
//
// Threading: made, started and quit on the main thread (the Environment's loop); diagnostics and
// the routing exceptions use background queues.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/AppScreen.h"
#include "engine/NetworkManager.h"
#include "plat/clock.h"
#include "plat/error.h"
#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "plat/user_notifications.h"
#include "plat/value.h"
#include "qlnkit/QLKSyncedPrefsManager.h"
#include "velt/Diagnostics.h"
#include "velt/settings_table.h"

namespace plat {
class UserDefaults;
}  // namespace plat

namespace velt {

class ConnectionNoticesBinding;
class DaemonLink;
class DeviceCredentials;
class QLKCoreDataManager;
class QLKTransporterManager;
class QLNVPNManager;
class ScreenPorts;
class TrustPolicyBinding;
class VeltdDaemonLink;
class VeltdManager;

// User-defaults keys of the application beyond the registered ones (velt/settings_table.h).
inline constexpr const char* kDefaultUpdateScope = "UpdateScope";

// Numeric string comparison: runs of digits compare by their value ("1.2.10" after "1.2.9"),
// everything else character by character. Negative, zero or positive.
int compareNumeric(std::string_view a, std::string_view b);

class AppDelegate final : public QLKSyncedPrefsManagerDelegate,
                          public std::enable_shared_from_this<AppDelegate> {
  public:
    static constexpr std::chrono::seconds kClientSyncInterval{300};

    struct Environment {
        // Required; outlives the delegate.
        AppScreen* screen = nullptr;
        // Ends the application: the caller stops its main loop and then calls
        // applicationWillTerminate(). Required.
        std::function<void()> quit;
        // Told when a modal prompt opens (true) and closes (false); may be null.
        std::function<void(bool)> modalPrompt;
        // nullptr: the process's own (main loop, standard defaults, default centre).
        plat::RunLoop* loop = nullptr;
        plat::UserDefaults* defaults = nullptr;
        plat::NotificationCenter* center = nullptr;
        // "<...>/Quillon.app/Contents"; nullopt: the running program's bundle.
        std::optional<std::string> bundleContents;
        // CFBundleVersion; nullopt: the running program's.
        std::optional<std::string> bundleVersion;
        // The file whose volume must be writable; nullopt: the running executable.
        std::optional<std::string> executablePath;
        // The link to veltd; nullptr: VeltdManager::sharedManager(). Must outlive the delegate
        // and the background work it starts (routing exceptions, diagnostics).
        VeltdManager* veltd = nullptr;
        // The helper check (true when both are current); null: DaemonManager with the bundle's
        // velt-helper-install.
        std::function<bool(std::optional<plat::Error>*)> ensureDaemonsInstalled;
        // null: SystemInformation's answer.
        std::function<bool()> hasWorkingPacketFilter;
        // nullptr: the shared ones.
        QLKSyncedPrefsManager* syncedPrefs = nullptr;
        DeviceCredentials* credentials = nullptr;
        // The desktop notices; null: the desktop's notification service.
        std::unique_ptr<plat::UserNotificationCenter> notificationCenter;
        // The network monitor's store and centre.
        NetworkManager::Options monitor;
        // Lets a caller watch the daemon link's calls: gets the production link, returns the one
        // the controller uses.
        std::function<std::shared_ptr<DaemonLink>(std::shared_ptr<DaemonLink>)> decorateDaemonLink;
        // What the support report reads and runs; nullopt: the system's.
        std::optional<DiagnosticsSources> diagnosticsSources;
        // How long the disconnect command waits for the machine to be back (read by
        // EngineApplication for its commands); nullopt: EngineCommands::kDisconnectLimit.
        std::optional<plat::Duration> disconnectLimit;
    };

    static std::shared_ptr<AppDelegate> create(Environment environment);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Life cycle.
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    // Asked to quit (by start-up or the user); quit() was called.
    bool quitRequested() const { return quitRequested_; }
    void terminate();

    // The start-up steps.
    bool isAppInstalled() const;
    void terminateForReadOnlyVolume();
    void initLogging();
    void initUsageReporting();
    void initOpenSSL();
    void initDefaults();
    void initClientSync();
    void initSoftwareUpdate();
    void initNotifications();
    bool initDaemons();
    void initRoutingExceptions();
    void initTransporter();
    void initVeltManager();
    bool appNameIsQuillon();
    void handleFirstRun();
    void handleSubsequentRun();
    void updateLastVersionRun();
    bool isNewVersion() const;

    // Entry points.
    // The connection status is not 0.
    bool veltEnabled() const;
    // YES while off connects (manualConnect); NO while in status 1-7 disconnects; else nothing.
    void setVeltEnabled(bool enabled);
    void toggleConnection() { setVeltEnabled(!veltEnabled()); }
    void forceClientSync();
    std::optional<std::string> currentTransporterLocation();
    std::optional<std::string> currentStatusLabel() const;
    std::optional<std::string> availableActionLabel() const;
    bool availableActionEnabled() const;
    bool isMASVersion() const { return false; }
    bool locationServicesEnabled() const;
    void setLocationServicesEnabled(bool enabled);
    // Opens the service's promotion page in the browser.
    void twitterPromoAction();
    // The user reports a problem: the screen's support window (AppScreen::showSupport). Both
    // names do the same.
    void reportProblemAction();
    void showSupport();
    // Another instance runs: says so in a critical alert, then quits.
    void terminateForExistingInstace();
    // The support report's text (velt/Diagnostics.h): the application's items collected on a
    // background thread, merged with veltd's when veltd answers (the application's alone, logged,
    // when it does not); the callback runs on the main queue. Takes seconds (the tools run).
    void diagnosticsWithCompletionBlock(std::function<void(std::string report)> callback);
    // A notice was clicked.
    void userNotificationCenterDidActivateNotification(const plat::Value::Dict& userInfo);

    // QLKSyncedPrefsManagerDelegate.
    std::optional<std::string> authTokenForDevice(const std::string& deviceID) override;
    void managerDidUpdateDefaults(QLKSyncedPrefsManager& manager,
                                  const std::vector<std::string>& changedKeys) override;

    // The long-lived objects; null before their step. The controller and its bindings use the
    // data store without owning it: they must not outlive the delegate.
    const std::shared_ptr<QLNVPNManager>& vpnManager() const { return vpnManager_; }
    const std::shared_ptr<QLKTransporterManager>& transporterManager() const {
        return transporterManager_;
    }
    QLKCoreDataManager* coreDataManager() const { return coreDataManager_.get(); }
    TrustPolicyBinding* trustPolicy() const { return policy_.get(); }
    ConnectionNoticesBinding* notices() const { return notices_.get(); }
    plat::UserNotificationCenter* notificationCenter() const { return notificationCenter_.get(); }
    plat::Timer* clientSyncTimer() const { return clientSyncTimer_.get(); }
    VeltdManager& veltd() const;
    plat::UserDefaults& defaults() const { return defaults_; }
    plat::NotificationCenter& center() const { return center_; }
    DeviceCredentials& credentials() const { return credentials_; }
    QLKSyncedPrefsManager& syncedPrefs() const { return syncedPrefs_; }
    const std::string& bundleVersion() const { return bundleVersion_; }

  private:
    explicit AppDelegate(Environment environment);
    void prepareHTTPWhenSignedIn();

    Environment env_;
    AppScreen& screen_;
    // What the engine's modules need of the screen, over screen_'s prompts.
    std::shared_ptr<ScreenPorts> ports_;
    plat::RunLoop& loop_;
    plat::UserDefaults& defaults_;
    plat::NotificationCenter& center_;
    QLKSyncedPrefsManager& syncedPrefs_;
    DeviceCredentials& credentials_;
    std::optional<std::string> bundleContents_;
    std::string bundleVersion_;
    bool quitRequested_ = false;
    bool appNameIsQuillon_ = false;

    std::unique_ptr<plat::UserNotificationCenter> notificationCenter_;
    std::unique_ptr<QLKCoreDataManager> coreDataManager_;
    std::shared_ptr<QLKTransporterManager> transporterManager_;
    std::shared_ptr<TrustPolicyBinding> policy_;
    std::shared_ptr<ConnectionNoticesBinding> notices_;
    std::shared_ptr<DaemonLink> daemonLink_;
    std::shared_ptr<QLNVPNManager> vpnManager_;
    std::unique_ptr<plat::Timer> clientSyncTimer_;
};

}  // namespace velt
