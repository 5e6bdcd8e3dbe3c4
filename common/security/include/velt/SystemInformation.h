#pragma once
// Operating-system version predicates, feature flags and the install identifier.
//
// The version is plat::SystemInfo's configured system version (never the kernel's). Every
// predicate compares (major, minor) as one version, so 11.2 is later than 10.8. Thread-safe.

#include <functional>
#include <optional>
#include <string>

namespace velt {

class SystemInformation {
  public:
    // The primary link's address text ("aa:bb:cc:dd:ee:ff"); nullopt when there is no primary
    // link.
    using PrimaryLinkAddress = std::function<std::optional<std::string>()>;
    // The console user's numeric user id; nullopt when nobody is logged in at the console.
    using ConsoleUserID = std::function<std::optional<long>()>;

    // The lazily made shared instance; it carries nothing.
    static SystemInformation& sharedSystemInformation();

    static int majorVersion();
    static int minorVersion();

    static bool isSnowLeopard();
    static bool isLion();
    static bool isLionOrLater();
    static bool isMountainLionOrLater();
    static bool isMavericksOrLater();
    static bool isYosemiteOrLater();
    static bool supportsCaptivePortalDetection();
    static bool hasBundleSecurityBugInPluginContext();
    static bool hasWorkingPacketFilter();
    static bool hasNotificationCenter();
    static bool supportsAccessibilityNotifications();

    // NetLinkInfo::primaryLinkInfo()'s addressString().
    static PrimaryLinkAddress systemPrimaryLinkAddress();
    // The console user of the dynamic store.
    static ConsoleUserID systemConsoleUserID();

    // The install identifier: VeltInstallID's v3 identifier of the token "<address><uid>", the
    // primary link's address text followed by the console user's id in decimal. With no primary
    // link the token is empty. With nobody at the console the process's real user id stands in.
    static std::optional<std::string> uniqueID(
        const PrimaryLinkAddress& primaryLinkAddress = systemPrimaryLinkAddress(),
        const ConsoleUserID& consoleUserID = systemConsoleUserID());
};

}  // namespace velt
