/*
 * Answers questions about the running system's version and derives an install identifier for a
 * user. The identifier is built from the primary link's address and the console user's id, passed
 * through VeltInstallID. The two sources are handed out as callables, so uniqueID can take any
 * pair and runs them only when needed.
 */
#include "velt/SystemInformation.h"

#include <unistd.h>

#include <vector>

#include "plat/dynamic_store.h"
#include "plat/system_info.h"
#include "velt/NetLinkInfo.h"
#include "velt/VeltInstallID.h"

namespace velt {

namespace {

// True when the running system's version is at least major.minor (the version as a whole).
bool atLeast(long major, long minor) {
    plat::OSVersion v = plat::SystemInfo::operatingSystemVersion();
    // Pairs compare major first, then minor: 10.10 passes atLeast(10, 9), and so does 11.0.
    return std::pair(v.major, v.minor) >= std::pair(major, minor);
}

// Only major and minor are compared, so 10.6.8 counts as exactly 10.6.
bool exactly(long major, long minor) {
    plat::OSVersion v = plat::SystemInfo::operatingSystemVersion();
    return v.major == major && v.minor == minor;
}

}  // namespace

// A function-local static is built once, on the first call, and C++ makes that first construction
// thread-safe.
SystemInformation& SystemInformation::sharedSystemInformation() {
    static SystemInformation instance;
    return instance;
}

int SystemInformation::majorVersion() {
    return static_cast<int>(plat::SystemInfo::operatingSystemVersion().major);
}

int SystemInformation::minorVersion() {
    return static_cast<int>(plat::SystemInfo::operatingSystemVersion().minor);
}

bool SystemInformation::isSnowLeopard() {
    return exactly(10, 6);
}
bool SystemInformation::isLion() {
    return exactly(10, 7);
}
bool SystemInformation::isLionOrLater() {
    return atLeast(10, 7);
}
bool SystemInformation::isMountainLionOrLater() {
    return atLeast(10, 8);
}
bool SystemInformation::isMavericksOrLater() {
    return atLeast(10, 9);
}
bool SystemInformation::isYosemiteOrLater() {
    return atLeast(10, 10);
}
bool SystemInformation::supportsCaptivePortalDetection() {
    return isLionOrLater();
}
bool SystemInformation::hasBundleSecurityBugInPluginContext() {
    return isLionOrLater();
}
bool SystemInformation::hasWorkingPacketFilter() {
    return isMountainLionOrLater();
}
// The user-notification centre arrived with 10.8; our platform's notification layer stands in
// for it from that version on.
bool SystemInformation::hasNotificationCenter() {
    return isMountainLionOrLater();
}
bool SystemInformation::supportsAccessibilityNotifications() {
    return isMavericksOrLater();
}

SystemInformation::PrimaryLinkAddress SystemInformation::systemPrimaryLinkAddress() {
    // The link lookup happens each time the callable runs, not when it is made.
    return []() -> std::optional<std::string> {
        auto link = NetLinkInfo::primaryLinkInfo();
        if (!link)
            return std::nullopt;
        return link->addressString();
    };
}

SystemInformation::ConsoleUserID SystemInformation::systemConsoleUserID() {
    return []() -> std::optional<long> {
        // Each run opens its own dynamic-store session. No console user gives nullopt.
        plat::DynamicStore store("SystemInformation");
        auto user = store.copyConsoleUser();
        if (!user)
            return std::nullopt;
        return static_cast<long>(user->uid);
    };
}

std::optional<std::string> SystemInformation::uniqueID(const PrimaryLinkAddress& primaryLinkAddress,
                                                       const ConsoleUserID& consoleUserID) {
    std::string text;
    // Without an address source or an address, the text stays empty. The token is then an empty
    // vector rather than nullopt, so an identifier is still made. With an address, the process's
    // own uid stands in when there is no console user; address "A" and uid 501 give "A501".
    if (auto address = primaryLinkAddress ? primaryLinkAddress() : std::nullopt) {
        auto uid = consoleUserID ? consoleUserID() : std::nullopt;
        text = *address + std::to_string(uid ? *uid : static_cast<long>(::getuid()));
    }
    return VeltInstallID::v3InstallIdWithToken(std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace velt
