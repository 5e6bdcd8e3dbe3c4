#pragma once
// The device id and auth token the service issued to this computer: kept in memory for the
// process, stored in the keychain (SimpleKeychain, one item per value, in the shared group), and
// announced with kVeltCredentialsChangedNotification.
//
// Ordering: every keychain write, removal and the start-up load run on one serial queue in the
// order they were asked for, so the values a caller set last win in memory and in the keychain.
// A value loaded at start-up is applied only while nothing newer was set or cleared; when it
// makes hasCredentials() turn true, the notification is posted on the main queue (consumers read
// the credentials once at start). setDeviceIDAuthToken() posts the notification on the caller's
// thread; clear() posts it on the main queue once both items are removed.
//
// Threading: the values may be read and set from any thread; keychain work never runs on the
// caller's thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "plat/queues.h"

namespace velt {

inline constexpr const char* kVeltCredentialsChangedNotification =
    "kVeltCredentialsChangedNotification";

class DeviceCredentials {
  public:
    // The shared instance, with the items "Velt ID" and "Velt Token".
    static DeviceCredentials& credentials();

    // Stores the names and starts loading both values from the keychain.
    DeviceCredentials(std::string deviceIDKey, std::string authTokenKey);
    // Finishes the queued keychain work.
    virtual ~DeviceCredentials();
    DeviceCredentials(const DeviceCredentials&) = delete;
    DeviceCredentials& operator=(const DeviceCredentials&) = delete;

    std::optional<std::string> deviceID() const;
    std::optional<std::string> authToken() const;
    const std::string& deviceIDKey() const { return deviceIDKey_; }
    const std::string& authTokenKey() const { return authTokenKey_; }

    // Sets the value at once; a non-nil value is then written to the keychain (the program's own
    // copy, then the shared one, leaving the shared one). nil writes nothing.
    void setDeviceID(std::optional<std::string> deviceID);
    void setAuthToken(std::optional<std::string> authToken);
    // Both setters, then the notification on the calling thread.
    void setDeviceIDAuthToken(std::optional<std::string> deviceID,
                              std::optional<std::string> authToken);
    // Both values nil at once; the items are removed and then the notification is posted.
    void clear();
    // Both values non-empty.
    bool hasCredentials() const;
    void notifyCredentialsChanged() const;

    // Waits until the keychain work asked for so far has run (tests, and the quit sequence).
    void synchronize();

  private:
    enum class Which { DeviceID, AuthToken };
    void set(Which which, std::optional<std::string> value);
    void load(Which which);
    void store(Which which, std::string value);

    const std::string deviceIDKey_;
    const std::string authTokenKey_;
    mutable std::mutex mutex_;
    std::optional<std::string> deviceID_;
    std::optional<std::string> authToken_;
    // Bumped by every set and clear: a load applies only while its value's counter is 0.
    std::uint64_t deviceIDChanges_ = 0;
    std::uint64_t authTokenChanges_ = 0;
    plat::SerialQueue queue_{"com.orvale.velt.credentials"};
};

}  // namespace velt
