/*
 * Turns Status codes into text and Error values, and logs when the keychain service stops and
 * starts answering. The two report functions share one process-wide flag behind a mutex, so a run
 * of failures logs one error and the next success logs one recovery.
 */
#include <mutex>
#include <string>

#include "keychain_internal.h"
#include "plat/keychain.h"
#include "plat/system_log.h"

namespace plat::keychain {

// Any code not listed falls to the default, so 42 reads "OSStatus 42".
std::string statusMessage(Status status) {
    switch (status) {
        case errSecSuccess:
            return "No error.";
        case errSecUnimplemented:
            return "Function or operation not implemented.";
        case errSecIO:
            return "I/O error.";
        case errSecParam:
            return "One or more parameters passed to a function were not valid.";
        case errSecAllocate:
            return "Failed to allocate memory.";
        case errSecNotAvailable:
            return "No keychain is available. You may need to restart your computer.";
        case errSecAuthFailed:
            return "The user name or passphrase you entered is not correct.";
        case errSecDuplicateItem:
            return "The specified item already exists in the keychain.";
        case errSecItemNotFound:
            return "The specified item could not be found in the keychain.";
        case errSecInteractionNotAllowed:
            return "User interaction is not allowed.";
        case errSecDecode:
            return "Unable to decode the provided data.";
        case errSecMissingEntitlement:
            return "A required entitlement isn't present.";
        default:
            return "OSStatus " + std::to_string(status);
    }
}

Error statusError(Status status) {
    return Error(kStatusErrorDomain, status,
                 {{kLocalizedDescriptionKey, Value(statusMessage(status))}});
}

namespace detail {

namespace {

// Whether an outage was reported and not yet its end; one per process, like the system log.
struct Outage {
    std::mutex mutex;
    bool reported = false;
};
// A function-local static is built on first use, and C++ makes that first use thread-safe.
Outage& outage() {
    static Outage state;
    return state;
}

void log(LogType type, const std::string& message) {
    SystemLog::Handle("com.orvale.velt", "keychain").log(type, message);
}
}  // namespace

void reportUnavailable(const std::string& reason) {
    std::lock_guard lock(outage().mutex);
    // Only the first failure of an outage is logged. Later reasons are dropped until
    // reportAvailable clears the flag.
    if (!outage().reported) {
        outage().reported = true;
        log(LogType::Error, "Keychain not available: no Secret Service (" + reason + ")");
    }
}

void reportAvailable() {
    std::lock_guard lock(outage().mutex);
    // A success with no outage on record logs nothing, so each successful call costs only the
    // lock.
    if (outage().reported) {
        outage().reported = false;
        log(LogType::Default, "Keychain available again");
    }
}

}  // namespace detail

}  // namespace plat::keychain
