/*
 * Runs the application's start-up and quit and answers the user interface's questions about the
 * connection. applicationDidFinishLaunching performs a fixed chain of steps: volume check,
 * logging, usage reports, OpenSSL, registered defaults, client sync, software update,
 * notifications, helper daemons, routing exceptions, the store, the transporter, the controller
 * (QLNVPNManager), then the screen's own set-up and the first-run or later-run step. Later steps
 * read members made by earlier ones: the store, the notification center and the controller. If
 * start-up ends early those members stay null, which is why every entry point checks them.
 * applicationWillTerminate undoes the connection and flushes preferences. compareNumeric orders
 * version strings for the last-version check.
 */
#include "engine/AppDelegate.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/statvfs.h>

#include <cctype>
#include <utility>

#include "ScreenPorts.h"
#include "engine/DaemonManager.h"
#include "engine/EngineBindings.h"
#include "engine/FrameworkConnectionStore.h"
#include "engine/QLNVPNManager.h"
#include "engine/VeltdManager.h"
#include "plat/bundle.h"
#include "plat/http.h"
#include "plat/localizer.h"
#include "plat/queues.h"
#include "plat/system_log.h"
#include "plat/user_defaults.h"
#include "plat/user_notifications.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKAccountStatus.h"
#include "qlnkit/QLKClientModel.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKLogger.h"
#include "qlnkit/QLKNetworkViewModel.h"
#include "qlnkit/QLKTransporterManager.h"
#include "qlnkit/QLKVeltURL.h"
#include "velt/Diagnostics.h"
#include "velt/HelperManifest.h"
#include "velt/Logger.h"
#include "velt/NetworkProfile.h"
#include "velt/SystemInformation.h"
#include "velt/Theme.h"
#include "velt/branding.h"

namespace velt {

namespace {

// Tag under which trace() writes its info lines.
constexpr const char* kClassName = "AppDelegate";
// Compared with the bundle folder's name; only a bundle with this name stops veltd when the
// application quits.
constexpr const char* kProductName = "Quillon";

// Logs at info level under kClassName.
void trace(std::string_view text) {
    QLKLogger::logOfType(QLKLogger::kInfo, kClassName, std::string(text));
}

// The length of the run of digits at `at`.
std::size_t digitRun(std::string_view text, std::size_t at) {
    // Counts consecutive ASCII digits from `at`; 0 when `at` is at the end or not on a digit. For
    // "10.2" at 0 the result is 2.
    std::size_t end = at;
    // The cast to unsigned char keeps std::isdigit defined for bytes above 127.
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
        ++end;
    }
    return end - at;
}

// A run of digits without its leading zeros ("0" stays "0"... as the empty run, which compares
// equal to any other run of zeros).
std::string_view significant(std::string_view run) {
    // "007" becomes "7"; "000" becomes the empty view, so runs of zeros of any length compare
    // equal.
    const auto first = run.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : run.substr(first);
}

// An absent value is false; a boolean is taken as it is; any other value is true only when it
// reads as a nonzero integer, so a flag stored as 1 counts as set.
bool boolOf(const std::optional<plat::Value>& value) {
    if (!value) {
        return false;
    }
    if (const auto* b = value->asBool()) {
        return *b;
    }
    const auto number = value->intValue();
    return number && *number != 0;
}

}  // namespace

// Natural ordering that returns -1, 0 or 1: digit runs compare by value and every other byte
// compares as unsigned. "1.10" against "1.9": "1" equals "1", '.' equals '.', then "10" has more
// significant digits than "9", so the result is 1.
int compareNumeric(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const std::size_t runA = digitRun(a, i);
        const std::size_t runB = digitRun(b, j);
        // When both sides start a digit run, the shorter significant part is smaller. Equal
        // lengths compare as text, which for digits is numeric order. "010" and "10" are equal,
        // and both indices skip their whole runs.
        if (runA > 0 && runB > 0) {
            const auto valueA = significant(a.substr(i, runA));
            const auto valueB = significant(b.substr(j, runB));
            if (valueA.size() != valueB.size()) {
                return valueA.size() < valueB.size() ? -1 : 1;
            }
            if (const int order = valueA.compare(valueB); order != 0) {
                return order < 0 ? -1 : 1;
            }
            i += runA;
            j += runB;
            continue;
        }
        // When at most one side is on a digit, the two bytes decide.
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[j]);
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
        ++i;
        ++j;
    }
    // One side ran out with every compared part equal, so the longer side is greater: "1.2" <
    // "1.2.1", and identical strings give 0.
    if (i < a.size()) {
        return 1;
    }
    return j < b.size() ? -1 : 0;
}

std::shared_ptr<AppDelegate> AppDelegate::create(Environment environment) {
    // The framework's shared objects that the delegate's members make (the synced preferences,
    // the API manager, the credentials) take the brand as it is when they are made: given before
    // the start-up step that gives it, or the keychain items are " Credentials".
    QLKDeviceCredentials::setBrandName(Theme::brandName());
    // The delegate must be owned by a shared_ptr, because its steps hand out weak_from_this() to
    // timers, handlers and the synced preferences.
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(environment)));
}

// Each dependency the Environment leaves unset falls back to the process's shared object.
// env_.screen is dereferenced unconditionally, so it must be set.
AppDelegate::AppDelegate(Environment environment)
    : env_(std::move(environment)),
      screen_(*env_.screen),
      ports_(std::make_shared<ScreenPorts>(screen_, env_.modalPrompt)),
      loop_(env_.loop ? *env_.loop : plat::RunLoop::main()),
      defaults_(env_.defaults ? *env_.defaults : plat::UserDefaults::standardUserDefaults()),
      center_(env_.center ? *env_.center : plat::NotificationCenter::defaultCenter()),
      syncedPrefs_(env_.syncedPrefs ? *env_.syncedPrefs : QLKSyncedPrefsManager::sharedManager()),
      credentials_(env_.credentials
                       ? *env_.credentials
                       : static_cast<DeviceCredentials&>(QLKDeviceCredentials::credentials())),
      bundleContents_(env_.bundleContents ? env_.bundleContents : plat::Bundle::contentsPath()),
      bundleVersion_(env_.bundleVersion.value_or(plat::Bundle::main().version)) {}

// Stops the client-sync timer. It clears the veltd link handlers only when initVeltManager ran,
// because that step installed them on the shared link.
AppDelegate::~AppDelegate() {
    if (clientSyncTimer_) {
        clientSyncTimer_->invalidate();
    }
    if (vpnManager_) {
        veltd().setLinkHandler(nullptr);
        veltd().setLinkLostHandler(nullptr);
    }
}

// The Environment's link when one is given, otherwise the shared manager; read again on each call.
VeltdManager& AppDelegate::veltd() const {
    return env_.veltd ? *env_.veltd : VeltdManager::sharedManager();
}

// Runs env_.quit at most once, however many start-up failures or requests call this. Callers still
// have to return after it, since nothing here stops the current step.
void AppDelegate::terminate() {
    if (quitRequested_) {
        return;
    }
    quitRequested_ = true;
    if (env_.quit) {
        env_.quit();
    }
}

// ---- start-up ----

void AppDelegate::applicationDidFinishLaunching() {
    trace("applicationDidFinishLaunching:");
    const std::string brand = Theme::brandName();
    QLKDeviceCredentials::setBrandName(brand);
    // Both keys are set to false in the user defaults before anything else reads them.
    defaults_.setObject(plat::Value(false), "NSConstraintBasedLayoutLogUnsatisfiable");
    defaults_.setObject(plat::Value(false), "__NSConstraintBasedLayoutLogUnsatisfiable");
    QLKAPIManager::sharedManager().setBrandName(brand);
    // The volume check comes before every other step: from a read-only volume nothing is logged,
    // registered or installed, and start-up ends after the alert.
    if (!isAppInstalled()) {
        terminateForReadOnlyVolume();
        return;
    }
    // Defaults are registered before the client sync, software update and routing steps that read
    // them.
    initLogging();
    initUsageReporting();
    initOpenSSL();
    initDefaults();
    initClientSync();
    initSoftwareUpdate();
    initNotifications();
    // initDaemons has already presented its error and called terminate(); the store, controller
    // and screen set-up never happen, so coreDataManager_ and vpnManager_ stay null.
    if (!initDaemons()) {
        return;
    }
    initRoutingExceptions();
    coreDataManager_ = std::make_unique<QLKCoreDataManager>(
        QLKCoreDataManager::Dependencies{&defaults_, &center_, nullptr, &credentials_});
    // A store that cannot be used (its folder not writable, say) is the user's to fix: said at
    // once, rather than left to show as a connection that does nothing.
    if (const auto& fault = coreDataManager_->storeError()) {
        ports_->presentError(*fault);
    }
    // Reads the store's device, so it must follow the store's creation.
    prepareHTTPWhenSignedIn();
    initTransporter();
    // The controller needs the store, the transporter and the notification center made above; the
    // screen steps below come after it.
    initVeltManager();
    screen_.initURLSchemes();
    screen_.initScripting();
    screen_.initHotKey();
    screen_.initMenubarIconCache();
    screen_.initMenubarImageAnimation();
    screen_.initStatusItem();
    screen_.observeWindowsAndActivation();
    // Cached for applicationWillTerminate, which reads it instead of the bundle path; it stays
    // false when start-up stopped before this line.
    appNameIsQuillon_ = appNameIsQuillon();
    // The flag is cleared before the first-run step runs, so that step happens once even if it
    // fails. The first run opens the popover instead of refreshing.
    if (boolOf(defaults_.objectForKey(kDefaultFirstRun))) {
        defaults_.setObject(plat::Value(false), kDefaultFirstRun);
        handleFirstRun();
    } else {
        handleSubsequentRun();
    }
    // Recorded last, after initClientSync has compared the previous version with this one.
    updateLastVersionRun();
}

// A statvfs failure counts as installed; only a volume whose flags include ST_RDONLY is refused.
bool AppDelegate::isAppInstalled() const {
    const std::string path = env_.executablePath.value_or(plat::Bundle::executablePath());
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
        return true;  // nothing known: no reason to refuse
    }
    return (info.f_flag & ST_RDONLY) == 0;
}

// The modal alert blocks until dismissed; the quit follows the answer.
void AppDelegate::terminateForReadOnlyVolume() {
    ports_->activateApplication();
    ports_->runModalAlert(AlertRequest{
        "Can't run from read-only volume",
        "In order to run this application, please drag it to your Applications folder. It can "
        "not be run from the disk image.",
        {"OK"}});
    terminate();
}

void AppDelegate::initLogging() {
    auto& framework = HVLogger::shared();
    // With modern framework logging, messages go to a system-log handle named after the brand with
    // the category "Diagnostics".
    if (framework.modernLogging()) {
        framework.setOsLogger(
            std::make_shared<const plat::SystemLog::Handle>(Theme::brandName(), "Diagnostics"));
    } else {
        QLKOSXLogger::shared().setFilter(63);
    }
    if (!QLKOSXLogger::shared().modernLogging()) {
        QLKOSXLogger::shared().setFilter(63);
    }
}

void AppDelegate::initUsageReporting() {
    // Both reporting services are always started together.
    screen_.startUsageReporting(Theme::usageReportingAppSecret(),
                                {kUsageReportingAnalytics, kUsageReportingCrashes});
}

void AppDelegate::initOpenSSL() {
    // OpenSSL 3 initialises itself on first use; loading everything now keeps the first
    // connection from paying for it.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                            OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                        nullptr);
}

// The start-up's refresh asks the service as soon as the keychain has given the credentials; the
// HTTP library and its chain are loaded before that, off the main thread, which would otherwise
// load them then and hold up the status the user waits for. A stored device (a sign-out deletes
// it) says at once that the user is signed in: the connection to the service is then made too,
// while the keychain is still being read, so that the refresh's request does not wait for the
// TLS set-up (the store of certificate authorities among it) and the resolver; unless the
// keychain has answered by then, when that request is on its way and connects itself (a second
// handshake beside it would only hold it up). The keychain's answer, which comes as late as the
// refresh, covers a user signed in without one. Signed out, the library stays unloaded until the
// user signs in.
void AppDelegate::prepareHTTPWhenSignedIn() {
    // Loads the HTTP library in the background; used only on the signed-out path below.
    const auto prepare = [] { plat::BackgroundQueue::post([] { plat::http::prepare(); }); };
    if (coreDataManager_->device()) {
        // Only the process's own credentials are looked at from the background: they are never
        // destroyed (credentials a test gives may be).
        const DeviceCredentials* shared = env_.credentials ? nullptr : &credentials_;
        // Preconnects only when the library loaded and the credentials have not answered yet. With
        // test credentials `shared` is null, so any successful load preconnects.
        plat::BackgroundQueue::post([shared] {
            if (plat::http::prepare() && !(shared && shared->hasCredentials())) {
                QLKAPIManager::sharedManager().preconnect();
            }
        });
        return;
    }
    // No stored device: waits for the keychain and loads the library only when it holds
    // credentials. The lambda binds the credentials object, not the delegate.
    credentials_.afterPendingWork([&credentials = credentials_, prepare] {
        if (credentials.hasCredentials()) {
            prepare();
        }
    });
}

void AppDelegate::initDefaults() {
    // The Environment can replace the packet-filter probe; the registered defaults depend on its
    // answer.
    const bool packetFilter = env_.hasWorkingPacketFilter
                                  ? env_.hasWorkingPacketFilter()
                                  : SystemInformation::hasWorkingPacketFilter();
    defaults_.registerDefaults(registeredDefaults(packetFilter));
}

void AppDelegate::initClientSync() {
    // The synced preferences hold the delegate weakly and call back for auth tokens and changed
    // keys.
    syncedPrefs_.setDelegate(weak_from_this());
    syncedPrefs_.addDefaultPrefMappings();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The credentials come from the keychain in the background, after this step: whether someone
    // is signed in is read once they have answered (the version, now, before the start-up
    // records this one).
    if (!isNewVersion()) {
        credentials_.afterPendingWork([weak, &loop = loop_] {
            // The keychain may answer off the main thread, so the work moves to the loop. A
            // delegate gone by then is skipped.
            loop.post([weak] {
                const auto self = weak.lock();
                if (!self || !self->credentials_.hasCredentials()) {
                    return;
                }
                if (const auto device = self->credentials_.deviceID()) {
                    self->syncedPrefs_.forceSyncForDevice(*device, nullptr);
                }
            });
        });
    }
    // Fires first after one interval and then every interval. It runs in the default mode only, so
    // it waits while a modal prompt is open.
    clientSyncTimer_ = loop_.addTimer(
        plat::Duration(kClientSyncInterval), plat::Duration(kClientSyncInterval),
        [weak](plat::Timer&) {
            if (auto self = weak.lock()) {
                self->forceClientSync();
            }
        },
        plat::kDefaultRunLoopMode);
}

void AppDelegate::initSoftwareUpdate() {
    auto& updater = screen_.softwareUpdater();
    std::string feed = Theme::updateFeedURL();
    if (const auto scope = defaults_.objectForKey(kDefaultUpdateScope)) {
        const auto value = scope->intValue();
        // Scope 50 selects the beta feed and 10 the private feed; an absent scope or any other
        // value keeps the standard feed.
        if (value == 50) {
            feed = Theme::updateFeedBetaURL();
        } else if (value == 10) {
            feed = Theme::updateFeedPrivateURL();
        }
    }
    updater.setFeedURL(feed);
    updater.setSendsSystemProfile(false);
    updater.checkForUpdatesInBackground();
}

void AppDelegate::initNotifications() {
    // An injected center is moved out of env_; otherwise a desktop center named after the brand
    // and the agent's bundle id is made on the loop.
    notificationCenter_ = std::move(env_.notificationCenter);
    if (!notificationCenter_) {
        notificationCenter_ = plat::makeDesktopNotificationCenter(
            {Theme::brandName(), std::nullopt, Theme::agentBundleID()}, loop_);
    }
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Activations reach the delegate only while it exists.
    notificationCenter_->setActivationHandler([weak](const plat::Value::Dict& userInfo) {
        if (auto self = weak.lock()) {
            self->userNotificationCenterDidActivateNotification(userInfo);
        }
    });
}

bool AppDelegate::initDaemons() {
    std::optional<plat::Error> error;
    bool installed = false;
    // Three ways to check the helpers: the Environment's installer, an error when there is no
    // bundle, or DaemonManager with the two daemon ids and the bundled installer tool.
    if (env_.ensureDaemonsInstalled) {
        installed = env_.ensureDaemonsInstalled(&error);
    } else if (!bundleContents_) {
        error = plat::Error(kHelperInstallErrorDomain, 1,
                            {{plat::kLocalizedDescriptionKey,
                              plat::Value("The helpers cannot be checked outside the "
                                          "application bundle.")}});
    } else {
        DaemonManager manager(
            {Theme::veltdBundleID(), Theme::veltProxyBundleID()}, *bundleContents_, *ports_,
            std::make_unique<HelperInstallerProcess>(
                HelperInstallerProcess::Options{*bundleContents_ + "/MacOS/velt-helper-install"}));
        installed = manager.ensureDaemonsInstalled(&error);
    }
    if (installed) {
        return true;
    }
    // A failure without an error still ends the application, just without presenting anything.
    if (error) {
        ports_->presentError(*error);
    }
    terminate();
    return false;
}

void AppDelegate::initRoutingExceptions() {
    const auto value = defaults_.objectForKey(kDefaultRoutingExceptions);
    // An absent value or a non-array sends nothing to veltd; non-string elements are dropped.
    const auto* array = value ? value->asArray() : nullptr;
    if (!array) {
        return;
    }
    std::vector<std::string> exceptions;
    for (const auto& element : *array) {
        if (const auto* text = element.asString()) {
            exceptions.push_back(*text);
        }
    }
    VeltdManager* link = &veltd();
    // Runs off the main thread; a link that cannot be made sends nothing, and veltd's error is
    // only logged.
    plat::BackgroundQueue::post([link, exceptions = std::move(exceptions)] {
        if (const auto veltd = link->reconnectIfNeeded()) {
            if (const auto error = veltd->setRoutingExceptions(exceptions)) {
                QLKLogger::logError(error);
            }
        }
    });
}

void AppDelegate::initTransporter() {
    // The transporter is made from the store and handed back to it, so the two refer to each
    // other.
    transporterManager_ =
        QLKTransporterManager::initWithCoreDataManager(coreDataManager_.get(), center_);
    coreDataManager_->setTransporterManager(transporterManager_);
}

void AppDelegate::initVeltManager() {
    auto& link = veltd();
    // The link reads the management server's socket from the controller, made after it.
    auto controller = std::make_shared<std::weak_ptr<QLNVPNManager>>();
    std::shared_ptr<DaemonLink> daemon = std::make_shared<VeltdDaemonLink>(VeltdDaemonLink::Options{
        &link, coreDataManager_.get(), &defaults_,
        [controller]() -> std::optional<std::string> {
            const auto made = controller->lock();
            if (made && made->openvpnManager()) {
                return made->openvpnManager()->managementSocketPath();
            }
            return std::nullopt;
        },
        bundleContents_ ? *bundleContents_ + "/MacOS/veltvpn.so" : bundledPluginPath()});
    // Lets the Environment wrap the link; the wrapped link is the one the controller gets.
    if (env_.decorateDaemonLink) {
        daemon = env_.decorateDaemonLink(std::move(daemon));
    }
    daemonLink_ = daemon;
    // The policy and notices are built before the controller and receive it through setController
    // afterwards, which breaks the cycle between them.
    policy_ = std::make_shared<TrustPolicyBinding>(
        TrustPolicyBinding::Options{&defaults_, env_.hasWorkingPacketFilter, env_.monitor});
    notices_ = std::make_shared<ConnectionNoticesBinding>(ConnectionNoticesBinding::Options{
        ports_.get(), notificationCenter_.get(), &defaults_, &plat::Localizer::main(),
        Theme::brandName(), coreDataManager_.get()});

    QLNVPNManager::Dependencies dependencies;
    dependencies.daemon = daemonLink_;
    dependencies.policy = policy_;
    dependencies.notices = notices_;
    dependencies.screen = ports_;
    dependencies.store = std::make_shared<FrameworkConnectionStore>(*coreDataManager_);
    dependencies.account = std::make_shared<FrameworkAccountService>(
        QLKAPIManager::sharedManager(), credentials_, QLKAccountManager::sharedManager());
    dependencies.defaults = &defaults_;
    dependencies.center = &center_;
    dependencies.loop = &loop_;
    // The factory holds the policy weakly, so captive-portal managers do not keep it alive.
    dependencies.makeCaptivePortalManager = [ports = ports_, loop = &loop_,
                                             policy = std::weak_ptr<TrustPolicyBinding>(policy_)](
                                                std::weak_ptr<CaptivePortalDelegate> delegate) {
        CaptivePortalManager::Dependencies portal;
        portal.loop = loop;
        portal.screen = ports;
        // The lock lets plain HTTP out only through veltproxyd, which passes the probe and the
        // login page on for their user agent.
        portal.proxy = [policy]() -> std::optional<std::string> {
            const auto binding = policy.lock();
            // The local proxy is used only while the policy holds a locked profile; otherwise
            // there is no proxy.
            if (binding && binding->lockedProfile()) {
                return std::string(kLocalProxyURL);
            }
            return std::nullopt;
        };
        return CaptivePortalManager::create(std::move(delegate), std::move(portal));
    };
    vpnManager_ = QLNVPNManager::create(std::move(dependencies));
    *controller = vpnManager_;
    policy_->setController(vpnManager_);
    notices_->setController(vpnManager_);

    std::weak_ptr<TrustPolicyBinding> policy = policy_;
    // Both handlers capture weak pointers; the destructor clears them from the shared link.
    link.setLinkHandler([policy] {
        if (auto binding = policy.lock()) {
            binding->daemonLinkRestored();
        }
    });
    std::weak_ptr<QLNVPNManager> weakController = vpnManager_;
    link.setLinkLostHandler([weakController] {
        if (auto made = weakController.lock()) {
            made->daemonLinkLost();
        }
    });
    // Starts the controller only after every binding and handler is in place.
    vpnManager_->initVeltManager();
}

bool AppDelegate::appNameIsQuillon() {
    // The bundle's display name is its folder's name: "<...>/Quillon.app/Contents".
    std::string name;
    // "/Applications/Quillon.app/Contents/" loses its trailing slash, then "Contents", then its
    // folder path, leaving "Quillon.app", which becomes "Quillon". Without a bundle path the name
    // stays empty.
    if (bundleContents_) {
        std::string bundle = *bundleContents_;
        while (!bundle.empty() && bundle.back() == '/') {
            bundle.pop_back();
        }
        const auto contents = bundle.find_last_of('/');
        const std::string app = contents == std::string::npos ? "" : bundle.substr(0, contents);
        const auto slash = app.find_last_of('/');
        name = slash == std::string::npos ? app : app.substr(slash + 1);
        // A bare ".app" is kept as it is; only a longer name loses the suffix.
        if (name.size() > 4 && name.ends_with(".app")) {
            name.resize(name.size() - 4);
        }
    }
    if (name == kProductName) {
        return true;
    }
    // Any other name, including a missing bundle, is logged with the path or "(null)".
    QLKOSXLogger::shared().warning("Quillon bundle: {}", bundleContents_.value_or("(null)"));
    return false;
}

void AppDelegate::handleFirstRun() {
    screen_.addToLoginItems();
    screen_.openPopover();
}

void AppDelegate::handleSubsequentRun() {
    vpnManager_->refresh();
}

void AppDelegate::updateLastVersionRun() {
    defaults_.setObject(plat::Value(bundleVersion_), kDefaultLastVersionRun);
}

bool AppDelegate::isNewVersion() const {
    const auto stored = defaults_.stringForKey(kDefaultLastVersionRun);
    // With no stored version, "1.2.3" stands in, so only a bundle version above it counts as new.
    // Stored "2.9" against bundle "2.10" gives -1, so the version is new; equal versions are not
    // new.
    return compareNumeric(stored.value_or("1.2.3"), bundleVersion_) < 0;
}

// ---- quit ----

void AppDelegate::applicationWillTerminate() {
    trace("applicationWillTerminate:");
    // Any state other than off is disconnected before the controller is terminated.
    if (vpnManager_ && vpnManager_->vpnStatus() != QLNVPNManager::kOff) {
        vpnManager_->manualDisconnect();
    }
    screen_.closePreferencesWindow();
    if (vpnManager_) {
        vpnManager_->terminate();
    }
    // veltd is stopped only by a bundle named Quillon and only when the link has a daemon.
    if (appNameIsQuillon_) {
        if (const auto daemon = veltd().veltd()) {
            daemon->terminate();
        }
    }
    // Pending synced updates are stashed before the defaults are written out, so they are
    // included.
    syncedPrefs_.stashPendingUpdates();
    defaults_.synchronize();
}

// ---- entry points ----

bool AppDelegate::veltEnabled() const {
    // Any state other than off, including connecting and refreshing, counts as enabled.
    return vpnManager_ && vpnManager_->vpnStatus() != QLNVPNManager::kOff;
}

void AppDelegate::setVeltEnabled(bool enabled) {
    if (!vpnManager_) {
        return;
    }
    const auto status = vpnManager_->vpnStatus();
    // Connects only from off. Disconnects only for states from kCaptivePortalWait through
    // kRefreshing, which relies on the order of QLNVPNManager's status values. Every other
    // combination does nothing.
    if (status == QLNVPNManager::kOff && enabled) {
        vpnManager_->manualConnect();
    } else if (status >= QLNVPNManager::kCaptivePortalWait &&
               status <= QLNVPNManager::kRefreshing && !enabled) {
        vpnManager_->manualDisconnect();
    }
}

void AppDelegate::twitterPromoAction() {
    // Does nothing when no URL is available.
    if (const auto url = QLKVeltURL::veltSiteTweetForTwentyURL()) {
        ports_->openURL(*url);
    }
}

void AppDelegate::terminateForExistingInstace() {
    ports_->activateApplication();
    // The "[product]" placeholders go through brandLocalizableString; the alert is given no
    // buttons.
    ports_->runModalAlert(AlertRequest{
        brandLocalizableString("[product] is already running"),
        brandLocalizableString("Only one instance of [product] may be run at a time. The other "
                               "instance might be running under a different login session."),
        {}});
    terminate();
}

void AppDelegate::forceClientSync() {
    // Silent when signed out or when the credentials have no device id.
    if (!credentials_.hasCredentials()) {
        return;
    }
    if (const auto device = credentials_.deviceID()) {
        syncedPrefs_.forceSyncForDevice(*device, nullptr);
    }
}

std::optional<std::string> AppDelegate::currentTransporterLocation() {
    if (!coreDataManager_) {
        return std::nullopt;
    }
    const auto current = coreDataManager_->currentTarget();
    if (!current) {
        return std::nullopt;
    }
    const auto viewModel = coreDataManager_->quillonNetworkViewModel();
    const auto fastest = viewModel ? viewModel->fastestAvailable() : nullptr;
    // A fastest region without an id never matches; a match shows "Fastest available".
    if (fastest && fastest->targetID() && fastest->targetID() == current->targetID()) {
        return "Fastest available";
    }
    // Missing parts become empty: a target with only the city "Oslo" gives "Oslo, ".
    return current->city().value_or("") + ", " + current->country().value_or("");
}

std::optional<std::string> AppDelegate::currentStatusLabel() const {
    if (!vpnManager_) {
        return std::nullopt;
    }
    switch (vpnManager_->vpnStatus()) {
        case QLNVPNManager::kOff:
            // Off is split by reachability into the two labels.
            return vpnManager_->isVPNServerReachable() ? "Not Connected" : "No Internet Connection";
        case QLNVPNManager::kCaptivePortalWait:
        case QLNVPNManager::kConnecting:
        case QLNVPNManager::kAuthenticating:
        case QLNVPNManager::kGettingConfiguration:
        case QLNVPNManager::kRefreshing:
            return "Loading...";
        case QLNVPNManager::kReconnecting:
            return "Connecting...";
        case QLNVPNManager::kConnected:
            return "Connected";
        // Statuses not listed have no label.
        default:
            return std::nullopt;
    }
}

std::optional<std::string> AppDelegate::availableActionLabel() const {
    if (!vpnManager_) {
        return std::nullopt;
    }
    switch (vpnManager_->vpnStatus()) {
        case QLNVPNManager::kOff:
            return "Connect";
        case QLNVPNManager::kConnected:
            return "Disconnect";
        case QLNVPNManager::kCaptivePortalWait:
        case QLNVPNManager::kConnecting:
        case QLNVPNManager::kAuthenticating:
        case QLNVPNManager::kGettingConfiguration:
        case QLNVPNManager::kReconnecting:
        case QLNVPNManager::kRefreshing:
            return "Cancel";
        default:
            return std::nullopt;
    }
}

bool AppDelegate::availableActionEnabled() const {
    // Depends only on reachability, not on the status.
    return vpnManager_ && vpnManager_->isVPNServerReachable();
}

bool AppDelegate::locationServicesEnabled() const {
    return vpnManager_ && vpnManager_->locationServicesEnabled();
}

void AppDelegate::setLocationServicesEnabled(bool enabled) {
    if (vpnManager_) {
        vpnManager_->setLocationServicesEnabled(enabled);
    }
}

void AppDelegate::reportProblemAction() {
    screen_.showSupport();
}

void AppDelegate::showSupport() {
    screen_.showSupport();
}

void AppDelegate::diagnosticsWithCompletionBlock(std::function<void(std::string)> callback) {
    // What only the main thread may read is read here; the tools run on a background thread.
    DiagnosticsUserFacts facts;
    facts.connected = veltEnabled();
    facts.transporterLocation = currentTransporterLocation();
    facts.email = defaults_.stringForKey(kVeltUserEmailKey);
    Logger& log = Logger::shared();
    facts.legacyLogging = !log.modernLogging();
    // Legacy logging adds the messages of the last 3600 seconds, at most 500.
    if (facts.legacyLogging) {
        facts.legacyMessages = log.messagesFromDate(
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                    .count() -
                3600,
            500);
    }
    DiagnosticsSources sources =
        env_.diagnosticsSources ? *env_.diagnosticsSources : DiagnosticsSources::standard();
    // The auth token joins the sources' known secrets before the report is built.
    if (auto token = credentials_.authToken()) {
        sources.knownSecrets.push_back(*token);
    }
    VeltdManager* link = &veltd();
    plat::RunLoop* loop = &loop_;
    plat::BackgroundQueue::post([facts = std::move(facts), sources = std::move(sources), link, loop,
                                 profileEnvironment = env_.monitor.profileEnvironment,
                                 callback = std::move(callback)]() mutable {
        // The network profile is read on the background thread with the monitor's environment.
        if (auto profile = NetworkProfile::currentProfile(profileEnvironment)) {
            facts.networkProfile = profile->description();
        }
        Diagnostics report = Diagnostics::userItems(facts, sources);
        // Without veltd the report holds the application's items alone.
        if (const auto veltd = link->reconnectIfNeeded(); !veltd) {
            Logger::shared().warning("The diagnostics report has no system items: {}",
                                     kHelperNotReachable);
        } else if (auto system = veltd->systemDiagnostics(); !system.ok()) {
            Logger::shared().warning("The diagnostics report has no system items: {}",
                                     system.error().localizedDescription());
        } else if (auto items = Diagnostics::fromValue(system.value(), sources)) {
            report.addItemsFromDiagnostics(*items);
        } else {
            Logger::shared().warning(
                "The diagnostics report has no system items: veltd's "
                "answer is not a report");
        }
        std::string text = report.report();
        // The report is delivered on the loop; with no callback it is built and dropped.
        if (callback) {
            loop->post([callback, text = std::move(text)] { callback(text); });
        }
    });
}

void AppDelegate::userNotificationCenterDidActivateNotification(const plat::Value::Dict& userInfo) {
    // Forwards to the shared handler, which works through the screen ports.
    velt::userNotificationCenterDidActivateNotification(userInfo, *ports_);
}

// ---- synced preferences ----

std::optional<std::string> AppDelegate::authTokenForDevice(const std::string& deviceID) {
    // Answers only for the stored credentials' device; any other id, or no stored id, gives
    // nullopt.
    if (credentials_.deviceID() == deviceID) {
        return credentials_.authToken();
    }
    return std::nullopt;
}

void AppDelegate::managerDidUpdateDefaults(QLKSyncedPrefsManager& /*manager*/,
                                           const std::vector<std::string>& changedKeys) {
    // An empty change list posts nothing; otherwise one notification covers all keys.
    if (!changedKeys.empty()) {
        center_.post(kVeltNetworkSettingsChanged, this);
    }
}

}  // namespace velt
