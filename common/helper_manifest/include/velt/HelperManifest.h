#pragma once
// What installing one helper daemon puts on the machine, shared by the application's check
// (DaemonManager, as the user) and the root installer (velt-helper-install), so that both judge
// "current" the same way.
//
// A helper is named by its launchd label. Its program lives in the bundle under the label's last
// component ("com.orvale.velt.veltd" -> "Contents/Library/LaunchServices/veltd") and is installed
// under the same name in the privileged-helper folder (<root>/usr/local/libexec/velt), where its
// systemd units find it. Its job description is the pair of units "<label>.socket" and
// "<label>.service" in the launch-daemon folder (<root>/etc/systemd/system). Besides, each helper
// has what it needs on Linux: veltd the stand-in tools it runs, its client check and anchor
// download, the configuration-store daemon with its unit and the packet filter's main rule file;
// veltproxyd the directory-service stand-in and the platform vendor's anchor it is checked against.
//
// Every item but the main rule file is shipped signed in the bundle ("<file>.sig"); programs are
// installed with their signature beside them.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velt {

// The installer's errors. Their codes are also the exit statuses of velt-helper-install, by which
// the application learns them (never 126 or 127, which pkexec keeps for the authorization).
inline constexpr const char* kHelperInstallErrorDomain = "com.orvale.velt.helper-install";
enum HelperInstallErrorCode {
    kHelperInstallUsage = 2,
    kHelperInstallUnknownLabel = 3,
    kHelperInstallNotRoot = 4,
    kHelperInstallBadBundle = 5,
    kHelperInstallSignatureRefused = 6,
    kHelperInstallWriteFailed = 7,
    kHelperInstallEnableFailed = 8,
};

struct HelperItem {
    enum class Kind {
        Program,       // an executable, installed with its "<file>.sig" (0755)
        File,          // a unit file or the anchor (0644)
        MainRuleFile,  // written with the packet filter's default content when missing
    };
    Kind kind = Kind::File;
    // Relative to the bundle's Contents folder; empty for MainRuleFile.
    std::string source;
    // Absolute system path, before the root prefix (plat::Paths::system).
    std::string target;
    // Signing identifier of the shipped file.
    std::string identifier;
    // Signed by the platform vendor (checked against the shipped anchor), not by the maker.
    bool vendorSigned = false;
    mode_t mode = 0644;
};

// The two labels the installer knows, in the order the application checks them.
const std::vector<std::string>& knownHelperLabels();
bool isKnownHelperLabel(const std::string& label);

// Everything installed for `label`, the helper's own program first; nullopt for an unknown label.
std::optional<std::vector<HelperItem>> helperItems(const std::string& label);
// The units enabled for `label` once its files are in place.
std::vector<std::string> helperUnitsToEnable(const std::string& label);

// The helper's program name: the label's last component.
std::string helperProgramName(const std::string& label);
// The paths of the helper daemon (see above); the system ones behind the root prefix.
std::string helperLocalPath(const std::string& bundleContents, const std::string& label);
std::string helperInstalledPath(const std::string& label);
std::string helperInstalledSocketUnitPath(const std::string& label);
std::string helperInstalledServiceUnitPath(const std::string& label);

// True when `installed` is a regular file (never a symbolic link) with the same bytes as
// `shipped`. A file that cannot be read never matches.
bool isInstalledCopyCurrent(const std::string& shipped, const std::string& installed);
// True when the installed item matches the shipped one (isInstalledCopyCurrent; for a program its
// signature file too), or for the main rule file when any file is there.
bool isHelperItemCurrent(const std::string& bundleContents, const HelperItem& item);

}  // namespace velt
