#pragma once
// The device id and auth token the service issued to this computer: kept in memory for the
// process, stored in the keychain and announced with kVeltCredentialsChangedNotification.
//
// Storage: both values live in one keychain item (account credentialsKey(), a JSON object with
// "device_id" and "auth_token", in the shared group), so they are replaced together in one write.
// Two items written one after the other would pair a new id with an old token whenever the
// process ends between the writes (a kill during sign-in), and the service then refuses the pair
// until the user signs in again; one Secret Service write is atomic against that. The item is
// written straight into the shared group (where the two saves of a value would leave it anyway),
// and read from there first, so a copy left in another group by an interrupted move never shadows
// the newer one. The older layout, one item per value (deviceIDKey(), authTokenKey()), is read
// once when there is no pair item: both values become the pair item, then the old items are
// removed (also after a load that finds the pair item and old items beside it, to finish a move
// that was cut short: then behind the keychain work already waiting, so a check the start-up
// waits for is not held up). The load looks the old items up in the same round as the pair item.
//
// Ordering: every keychain write, removal and the start-up load run on one serial queue in the
// order they were asked for, so the values a caller set last win in memory and in the keychain.
// A value loaded at start-up is applied only while nothing newer was set or cleared; when it
// makes hasCredentials() turn true, the notification is posted on the main queue (consumers read
// the credentials once at start). setDeviceIDAuthToken() posts the notification on the caller's
// thread; clear() posts it on the main queue once the items are removed.
//
// Keychain failures: a load, write or removal that the keychain could not serve (its daemon gone,
// say) is not forgotten: checkKeychain() runs it again and answers the keychain's own error while
// it still fails, so a keyring that comes back is found by the next check and a caller can tell
// "the keychain is not available" from "not signed in". A removal (sign-out) the keychain could
// not serve is also remembered across restarts in a marker file beside the application's data
// (removalMarkerPath()): the next start removes the items before it loads anything, so a pair
// the user signed out of never signs the next start in.
//
// Threading: the values may be read and set from any thread; keychain work never runs on the
// caller's thread (checkKeychain() waits for it).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "plat/error.h"
#include "plat/keychain.h"
#include "plat/queues.h"

namespace velt {

inline constexpr const char* kVeltCredentialsChangedNotification =
    "kVeltCredentialsChangedNotification";

class DeviceCredentials {
  public:
    // The shared instance, with the items "Velt ID" and "Velt Token" (read for the move) and
    // "Velt Credentials".
    static DeviceCredentials& credentials();
    // The pair item's name: "<prefix> Credentials" for the keys "<prefix> ID" and
    // "<prefix> Token", else the two keys joined by " + ".
    static std::string credentialsKeyFor(const std::string& deviceIDKey,
                                         const std::string& authTokenKey);

    // Stores the names and starts loading both values from the keychain. `removalMarker`: the file
    // that remembers a removal the keychain could not serve (none when empty).
    DeviceCredentials(std::string deviceIDKey, std::string authTokenKey,
                      std::string removalMarker = "");
    // Finishes the queued keychain work.
    virtual ~DeviceCredentials();
    DeviceCredentials(const DeviceCredentials&) = delete;
    DeviceCredentials& operator=(const DeviceCredentials&) = delete;

    std::optional<std::string> deviceID() const;
    std::optional<std::string> authToken() const;
    const std::string& deviceIDKey() const { return deviceIDKey_; }
    const std::string& authTokenKey() const { return authTokenKey_; }
    const std::string& credentialsKey() const { return credentialsKey_; }
    const std::string& removalMarkerPath() const { return removalMarker_; }

    // Sets the value at once; a non-nil value is then written to the keychain together with the
    // other one (the stored other one when it is nil in memory). nil writes nothing.
    void setDeviceID(std::optional<std::string> deviceID);
    void setAuthToken(std::optional<std::string> authToken);
    // Both values at once, written in one step, then the notification on the calling thread.
    void setDeviceIDAuthToken(std::optional<std::string> deviceID,
                              std::optional<std::string> authToken);
    // Both values nil at once; the items are removed and then the notification is posted.
    void clear();
    // Both values non-empty.
    bool hasCredentials() const;
    void notifyCredentialsChanged() const;

    // Waits until the keychain work asked for so far has run (tests, and the quit sequence).
    void synchronize();
    // Runs `work` on the keychain work's thread once the work asked for so far (the start-up load
    // among it) has run, without waiting for it here. `work` must not block: keychain work queued
    // later waits for it.
    void afterPendingWork(std::function<void()> work);
    // Runs the keychain work that failed because the keychain could not serve it (the start-up
    // load, the latest write or removal), or, when none did, reads the pair item unless the
    // keychain answered after this call was made (the load or a write it waited for), and waits:
    // nullopt when the keychain answered, else its error (plat::keychain::statusError; the
    // keychain's "not available" while its daemon is gone). Blocks for at most one keychain call
    // per missed step.
    std::optional<plat::Error> checkKeychain();

  private:
    struct Pair {
        std::optional<std::string> deviceID;
        std::optional<std::string> authToken;
    };
    void set(std::optional<std::string>* deviceID, std::optional<std::string>* authToken);
    // On the queue.
    plat::keychain::Status load();
    plat::keychain::Status sync();
    plat::keychain::Status readPair(Pair* out, bool* inSharedGroup);
    // The same, given the shared group's answer (`sharedStatus`, its item's bytes) already read.
    plat::keychain::Status readPair(plat::keychain::Status sharedStatus,
                                    std::vector<std::uint8_t> sharedData, Pair* out,
                                    bool* inSharedGroup);
    // The pair item's stored text read as its two values.
    static Pair pairIn(const std::vector<std::uint8_t>& data);
    plat::keychain::Status migrate(Pair* out);
    plat::keychain::Status writePair(const Pair& pair);
    plat::keychain::Status removeAll();
    void setRemovalPending(bool pending);

    const std::string deviceIDKey_;
    const std::string authTokenKey_;
    const std::string credentialsKey_;
    const std::string removalMarker_;
    mutable std::mutex mutex_;
    std::optional<std::string> deviceID_;
    std::optional<std::string> authToken_;
    // Bumped by every set and clear: a load applies only while its value's counter is 0.
    std::uint64_t deviceIDChanges_ = 0;
    std::uint64_t authTokenChanges_ = 0;
    // Queue only: the start-up load has read the keychain; the keychain does not yet match the
    // values in memory (a write or removal failed).
    bool loaded_ = false;
    bool unsynced_ = false;
    // Queue only: when the keychain last answered (a read, a write or a removal that it served).
    std::chrono::steady_clock::time_point answeredAt_;
    plat::SerialQueue queue_{"com.orvale.velt.credentials"};
};

}  // namespace velt
