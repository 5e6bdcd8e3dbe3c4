#pragma once
// The running program's bundle: identifier, versions and the bundle tree it lives in.
//
// Each program compiles in its identity and registers it at start-up with setMain() (before any
// logger exists). The bundle root is the "Quillon.app/Contents" folder, found from the executable's
// location, or VELT_BUNDLE_ROOT when set (tests point it at the build's bundle tree).

#include <optional>
#include <string>

namespace plat {

struct BundleInfo {
    std::string identifier;      // CFBundleIdentifier, e.g. "com.orvale.velt.veltd"
    std::string shortVersion;    // CFBundleShortVersionString
    std::string version;         // CFBundleVersion (the build number)
    std::string executableName;  // CFBundleExecutable
};

class Bundle {
  public:
    // The running program's bundle. Before setMain() it is an empty identity with the project's
    // version, so library code never sees a missing bundle.
    static const BundleInfo& main();
    static void setMain(BundleInfo info);

    // Absolute path of the running executable (/proc/self/exe).
    static std::string executablePath();
    // "<...>/Quillon.app/Contents" of the running program, or VELT_BUNDLE_ROOT; nullopt when the
    // executable does not live in a bundle and no override is set.
    static std::optional<std::string> contentsPath();
    // contentsPath() + "/MacOS" (auxiliary executables), "/Resources", "/Library/LaunchServices".
    static std::optional<std::string> auxiliaryExecutablesPath();
    static std::optional<std::string> resourcesPath();
};

}  // namespace plat
