/*
 * Carries out engine commands against the app delegate and its services: sign-in and sign-out,
 * refresh, listing and choosing regions, connect and disconnect, settings, diagnostics, support
 * requests and account status. Every Done completion reaches the caller through a post to the run
 * loop, never on the caller's own stack. Service callbacks that may outlive this object hold only
 * the loop pointer, or check the weak alive_ token before touching it. A disconnection is kept as
 * a DisconnectWait in disconnects_, woken by VPN status changes, veltd start ends or a time limit,
 * and settled exactly once.
 */
#include "engine/EngineCommands.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "engine/AppDelegate.h"
#include "engine/QLNVPNManager.h"
#include "engine/VeltdManager.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKAccountStatus.h"
#include "qlnkit/QLKClientModel.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKErrors.h"
#include "qlnkit/QLKLogger.h"
#include "qlnkit/QLKSyncedPrefsManager.h"
#include "qlnkit/QLKTransporterManager.h"
#include "velt/DeviceCredentials.h"

namespace velt {

namespace {

// Code 1 marks a request turned down; settle uses code 2 for a disconnection that ran out of time.
plat::Error refusal(const std::string& description) {
    return plat::Error(kEngineCommandErrorDomain, 1,
                       {{plat::kLocalizedDescriptionKey, plat::Value(description)}});
}

// Searches every network of the stored device for the target with this ID and, on a match, sets
// *networkOut to its network. Returns null when there is no device or no match, leaving
// *networkOut untouched.
std::shared_ptr<ClientTarget> findTarget(QLKCoreDataManager& store, const std::string& targetID,
                                         std::shared_ptr<ClientNetwork>* networkOut) {
    const auto device = store.device();
    if (!device) {
        return nullptr;
    }
    for (const auto& network : device->networks()) {
        for (const auto& target : network->targets()) {
            if (target->targetID() == targetID) {
                *networkOut = network;
                return target;
            }
        }
    }
    return nullptr;
}

// Hands `done` its result on the loop. Completions that outlive the commands (a service answer
// after the quit) reach only the loop, never the commands object.
void post(plat::RunLoop* loop, const EngineCommands::Done& done, std::optional<plat::Error> error) {
    // An empty done is skipped, so callers may pass no callback.
    if (done) {
        loop->post([done, error = std::move(error)] { done(error); });
    }
}

}  // namespace

EngineCommands::EngineCommands(AppDelegate& delegate, plat::RunLoop& loop,
                               plat::Duration disconnectLimit)
    : delegate_(delegate), loop_(loop), disconnectLimit_(disconnectLimit) {}

// Even an immediate answer is posted, so done never runs inside the command call itself.
void EngineCommands::finish(const Done& done, std::optional<plat::Error> error) {
    post(&loop_, done, std::move(error));
}

void EngineCommands::signIn(const std::string& email, const std::string& password, Done done) {
    QLKLogger::logOfType(QLKLogger::kInfo, "EngineCommands", "signIn");
    DeviceCredentials* credentials = &delegate_.credentials();
    // The completion reaches the credentials and the loop by pointer and calls signOut only while
    // alive_ still exists, since the service may answer after the commands are destroyed.
    QLKAPIManager::sharedManager().loginWithEmail(
        email, password,
        [this, alive = std::weak_ptr<void>(alive_), loop = &loop_, credentials,
         done = std::move(done)](std::shared_ptr<QLKRegisterDeviceResponse>,
                                 std::optional<plat::Error> error) {
            if (!error) {
                // Credentials the keychain could not keep would be gone at the next start, or
                // written behind the user's back once it returns: the sign-in is undone as a
                // sign-out, so that neither this account nor the one before it signs the next
                // start in.
                error = credentials->checkKeychain();
                if (error) {
                    // A keychain failure is reported as the framework's storage error when one
                    // maps to it, else as it came.
                    error = qlkStorageError(*error).value_or(*error);
                    if (alive.lock()) {
                        signOut();
                    } else {
                        // With the commands gone, only the stored credentials can still be
                        // cleared.
                        credentials->clear();
                    }
                }
            }
            if (!error) {
                // A success that left nothing stored is still reported as a failure.
                if (!credentials->hasCredentials()) {
                    error = refusal("The service answered, but no credentials were stored.");
                }
            }
            post(loop, done, std::move(error));
        });
}

// Unregisters the device without waiting for the answer, then deletes the stored device, stops its
// CRL timer, drops the stored email, resets the account status to an empty one and clears the
// credentials. A failed device deletion is only logged and the remaining steps still run.
void EngineCommands::signOut() {
    QLKLogger::logOfType(QLKLogger::kInfo, "EngineCommands", "logout");
    QLKAPIManager::sharedManager().unregisterDeviceWithCompletionBlock(nullptr);
    if (auto* store = delegate_.coreDataManager()) {
        if (const auto error = store->deleteDevice()) {
            QLKLogger::logError(*error);
        }
        if (auto* timer = store->crlTimer()) {
            timer->invalidate();
        }
        store->setCrlTimer(nullptr);
    }
    delegate_.defaults().removeObjectForKey(kVeltUserEmailKey);
    QLKAccountManager::sharedManager().setStatus(QLKAccountStatus::initWithDictionary({}),
                                                 std::nullopt);
    delegate_.credentials().clear();
}

void EngineCommands::refresh(Done done) {
    // The VPN manager is used without a check; the commands are only created when it was present
    // at launch.
    delegate_.vpnManager()->refreshDevice(
        [loop = &loop_, done = std::move(done)](std::optional<plat::Error> error) {
            post(loop, done, std::move(error));
        });
}

// One entry per target of every network, with absent fields as empty strings; the entry whose ID
// equals the current target's is marked. No store or no device gives an empty list.
std::vector<EngineCommands::Region> EngineCommands::regions() const {
    std::vector<Region> regions;
    auto* store = delegate_.coreDataManager();
    const auto device = store ? store->device() : nullptr;
    if (!device) {
        return regions;
    }
    const auto current = store->currentTarget();
    for (const auto& network : device->networks()) {
        for (const auto& target : network->targets()) {
            regions.push_back(Region{target->targetID().value_or(""), target->name().value_or(""),
                                     target->city().value_or(""), target->country().value_or(""),
                                     network->name().value_or(""),
                                     current && current->targetID() == target->targetID()});
        }
    }
    return regions;
}

// Refuses when the ID matches no target or there is no transporter manager; otherwise builds a
// menu item for the target and calls targetChosen on it, so the choice takes the same path as a
// menu pick.
std::optional<plat::Error> EngineCommands::chooseRegion(const std::string& targetID) {
    auto* store = delegate_.coreDataManager();
    const auto& menu = delegate_.transporterManager();
    std::shared_ptr<ClientNetwork> network;
    const auto target = store ? findTarget(*store, targetID, &network) : nullptr;
    if (!target || !menu) {
        return refusal("There is no region \"" + targetID + "\".");
    }
    // The region menu's own action: it stores the choice and announces it, and the controller
    // moves a running connection to it.
    const auto item =
        menu->menuItemWithTitle(target->name(), &QLKTransporterManager::targetChosen, target);
    menu->targetChosen(*item);
    return std::nullopt;
}

// Any status other than off, such as a connection already starting, counts as success without
// acting; otherwise the result is what manualConnect returns.
bool EngineCommands::connect() {
    auto& controller = *delegate_.vpnManager();
    if (controller.vpnStatus() != QLNVPNManager::kOff) {
        return true;
    }
    return controller.manualConnect();
}

// A disconnection under way: the start it waits for, its completion, and what wakes it.
struct EngineCommands::DisconnectWait {
    QLNVPNManager* controller = nullptr;
    VeltdManager* link = nullptr;
    // Every start up to this one must have ended.
    std::uint64_t lastStart = 0;
    // Holds the caller's callback until the wait settles; settle empties it, so a later wake
    // finishes nothing.
    Done done;
    // Tokens of the status observer, the veltd start-end observer and the limit timer, all of
    // which call settle.
    plat::ObserverToken status;
    plat::ObserverToken ends;
    plat::RunLoop::PerformHandle limit;
};

void EngineCommands::disconnect(Done done) {
    // Velt is switched off first, so the controller has a reason to go off before the state is
    // read.
    delegate_.setVeltEnabled(false);
    auto wait = std::make_shared<DisconnectWait>();
    wait->controller = delegate_.vpnManager().get();
    wait->link = &delegate_.veltd();
    // Only starts up to this one must end; a start made later does not hold the wait.
    wait->lastStart = wait->link->lastStart();
    wait->done = std::move(done);
    // Already off with every start ended: the wait finishes at once and is never registered.
    if (settle(wait, false)) {
        return;
    }
    // The observers the wait owns capture it weakly, so they form no ownership cycle with it.
    std::weak_ptr<DisconnectWait> weak = wait;
    // A wait handed to the loop to go may still hear an event after the commands are gone.
    auto look = [this, alive = std::weak_ptr<void>(alive_), weak](bool atLimit) {
        const auto pending = weak.lock();
        if (pending && alive.lock()) {
            settle(pending, atLimit);
        }
    };
    wait->status =
        wait->controller->addObserver("vpnStatus", plat::ObservingOptions{},
                                      [look](const plat::KeyValueChange&) { look(false); });
    wait->ends = wait->link->observeStartEnds([look] { look(false); });
    // At the limit settle finishes whatever the state, with an error naming what is still missing.
    wait->limit = loop_.performAfter(disconnectLimit_, [look] { look(true); });
    disconnects_.push_back(std::move(wait));
}

// Returns false only while the wait should go on: before the limit, until the status is off and
// veltd reports every start through lastStart ended. For example, at the limit with the status off
// but a start still running, it finishes with the code 2 error about veltd. A wait already
// finished returns true at once.
bool EngineCommands::settle(const std::shared_ptr<DisconnectWait>& wait, bool atLimit) {
    if (!wait->done) {
        return true;  // completed already; it goes from the loop
    }
    const bool statusOff = wait->controller->vpnStatus() == QLNVPNManager::kOff;
    const bool undone = wait->link->startsEndedThrough(wait->lastStart);
    if (!atLimit && !(statusOff && undone)) {
        return false;
    }
    std::optional<plat::Error> error;
    // When both are missing, the message names only the connection that did not go off.
    if (!statusOff || !undone) {
        const std::string missing =
            !statusOff ? "the connection did not go off"
                       : "veltd did not report the tunnel's OpenVPN ended and its changes undone";
        char seconds[32];
        // %g gives the limit in plain seconds: 30 s prints as 30, 1.5 s as 1.5.
        std::snprintf(seconds, sizeof seconds, "%g",
                      std::chrono::duration<double>(disconnectLimit_).count());
        error = plat::Error(kEngineCommandErrorDomain, 2,
                            {{plat::kLocalizedDescriptionKey,
                              plat::Value(std::string("The disconnection did not finish in ") +
                                          seconds + " s: " + missing + ".")}});
    }
    // done is emptied before it is posted, so any wake that follows sees the wait as completed.
    finish(std::exchange(wait->done, nullptr), std::move(error));
    wait->limit.cancel();
    // The wait may be inside one of its own observers: it goes from the loop.
    const auto it = std::find(disconnects_.begin(), disconnects_.end(), wait);
    if (it != disconnects_.end()) {
        // Moving the last reference into a posted task delays its destruction until the loop runs,
        // after the observer currently calling settle has returned.
        loop_.post([gone = std::move(*it)] {});
        disconnects_.erase(it);
    }
    return true;
}

// Checks that the key exists and the value has its kind. Settings that are not synced go straight
// into the local defaults; synced ones need a signed-in device, and go to the service for that
// device.
void EngineCommands::changeSetting(const std::string& key, plat::Value value, Done done) {
    const auto* setting = findSetting(key);
    if (!setting) {
        return finish(done, refusal("There is no setting \"" + key + "\"."));
    }
    if (!acceptsValue(*setting, value)) {
        return finish(done, refusal("The setting \"" + key + "\" takes a value of another kind."));
    }
    auto& synced = delegate_.syncedPrefs();
    if (!synced.isSynced(key)) {
        delegate_.defaults().setObject(std::move(value), key);
        return finish(done, std::nullopt);
    }
    auto& credentials = delegate_.credentials();
    const auto device = credentials.deviceID();
    if (!credentials.hasCredentials() || !device) {
        return finish(done, refusal("Sign in to change \"" + key + "\"."));
    }
    // As the Networks pane does: the service takes the change, its answer updates the defaults,
    // and the controller looks at the network's trust again.
    synced.setObject(std::move(value), key, *device);
    plat::NotificationCenter* center = &delegate_.center();
    synced.forceSyncForDevice(
        *device, [loop = &loop_, center, done = std::move(done)](std::optional<plat::Error> error) {
            // Posted whether or not the sync failed, and before done runs.
            center->post(kVeltNetworkSettingsChanged, nullptr);
            post(loop, done, std::move(error));
        });
}

void EngineCommands::diagnostics(std::function<void(std::string)> done) {
    // The delegate hands its report to the main queue already.
    delegate_.diagnosticsWithCompletionBlock(std::move(done));
}

// Needs credentials. With diagnostics it first waits for the delegate's report and sends it along,
// otherwise it sends none; either way done gets the service's error through the loop.
void EngineCommands::sendSupportRequest(const std::string& topic, const std::string& notes,
                                        bool withDiagnostics, Done done) {
    if (!delegate_.credentials().hasCredentials()) {
        return finish(done, refusal("Sign in to send a support request."));
    }
    // The topic, notes and done are copied, since the report may arrive after this call returns.
    auto send = [loop = &loop_, topic, notes, done](std::optional<std::string> diagnostics) {
        QLKAPIManager::sharedManager().sendSupportRequestWithTopicCode(
            topic, notes, diagnostics,
            [loop, done](std::optional<plat::Error> error) { post(loop, done, std::move(error)); });
    };
    if (!withDiagnostics) {
        return send(std::nullopt);
    }
    delegate_.diagnosticsWithCompletionBlock(
        [send](std::string report) { send(std::move(report)); });
}

void EngineCommands::fetchAccountStatus(AccountStatusDone done) {
    QLKAPIManager::sharedManager().fetchAccountStatusWithCompletionBlock(
        [loop = &loop_, done = std::move(done)](std::shared_ptr<QLKAccountStatusResponse> response,
                                                std::optional<plat::Error> error) {
            // An empty done still makes the request but drops its answer.
            if (!done) {
                return;
            }
            std::optional<QLKAccountStatus> status;
            std::optional<QLKAccountStatusContent> content;
            // Status and content come only from a response without error; otherwise both stay
            // empty, and a missing response without an error yields all three empty.
            if (response && !error) {
                status = response->accountStatus();
                content = response->accountStatusContent();
            }
            // The framework answers at once, on the caller's stack, when no one is signed in.
            loop->post([done, status = std::move(status), content = std::move(content),
                        error = std::move(error)] { done(status, content, error); });
        });
}

}  // namespace velt
