#include "velt/HelperManifest.h"

#include <sys/stat.h>

#include "plat/paths.h"
#include "velt/MappedFile.h"
#include "velt/Theme.h"
#include "velt/pf_config.h"

namespace velt {

namespace {

constexpr const char* kShippedHelpers = "Library/LaunchServices/";
constexpr const char* kShippedUnits = "Resources/systemd/";
constexpr const char* kHelperFolder = "/usr/local/libexec/velt/";
constexpr const char* kUnitFolder = "/etc/systemd/system/";
constexpr const char* kStoreDaemonUnit = "velt-scstored.service";

HelperItem program(const std::string& name, const std::string& identifier,
                   bool vendorSigned = false) {
    return {HelperItem::Kind::Program,
            kShippedHelpers + name,
            kHelperFolder + name,
            identifier,
            vendorSigned,
            0755};
}

// A unit is signed under its own file name.
HelperItem unit(const std::string& name) {
    return {HelperItem::Kind::File, kShippedUnits + name, kUnitFolder + name, name, false, 0644};
}

std::optional<std::vector<std::uint8_t>> digestOf(const std::string& path) {
    return MappedFile(path).sha256Hash();
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool sameBytes(const std::string& shipped, const std::string& installed) {
    if (!isRegularFile(installed)) {
        return false;
    }
    const auto want = digestOf(shipped);
    return want && digestOf(installed) == want;
}

}  // namespace

const std::vector<std::string>& knownHelperLabels() {
    static const std::vector<std::string> labels{Theme::veltdBundleID(),
                                                 Theme::veltProxyBundleID()};
    return labels;
}

bool isKnownHelperLabel(const std::string& label) {
    for (const auto& known : knownHelperLabels()) {
        if (known == label) {
            return true;
        }
    }
    return false;
}

std::optional<std::vector<HelperItem>> helperItems(const std::string& label) {
    if (label == Theme::veltdBundleID()) {
        return std::vector<HelperItem>{
            program("veltd", label),
            program("velt-clientcheck", "com.orvale.velt.clientcheck"),
            program("velt-anchorfetch", "com.orvale.velt.anchorfetch"),
            program("velt-pfctl", "com.orvale.velt.pfctl"),
            program("velt-ipconfig", "com.orvale.velt.ipconfig"),
            program("velt-scstored", "com.orvale.velt.scstored"),
            unit(label + ".socket"),
            unit(label + ".service"),
            unit(kStoreDaemonUnit),
            {HelperItem::Kind::MainRuleFile, "", kPfMainConfigPath, "", false, 0644},
        };
    }
    if (label == Theme::veltProxyBundleID()) {
        return std::vector<HelperItem>{
            program("veltproxyd", label),
            // The directory-service stand-in is the platform vendor's tool; veltproxyd checks it
            // against the vendor's anchor, which is installed with it.
            {HelperItem::Kind::File, "Resources/platform-anchor.pem",
             "/etc/velt/platform-anchor.pem", "com.orvale.velt.platform-anchor", false, 0644},
            program("velt-dscl", "com.apple.dscl", true),
            unit(label + ".socket"),
            unit(label + ".service"),
        };
    }
    return std::nullopt;
}

std::vector<std::string> helperUnitsToEnable(const std::string& label) {
    if (label == Theme::veltdBundleID()) {
        return {label + ".socket", kStoreDaemonUnit};
    }
    if (label == Theme::veltProxyBundleID()) {
        return {label + ".socket"};
    }
    return {};
}

std::string helperProgramName(const std::string& label) {
    return label.substr(label.rfind('.') + 1);
}

std::string helperLocalPath(const std::string& bundleContents, const std::string& label) {
    return bundleContents + "/" + kShippedHelpers + helperProgramName(label);
}

std::string helperInstalledPath(const std::string& label) {
    return plat::Paths::privilegedHelperTools() + "/" + helperProgramName(label);
}

std::string helperInstalledSocketUnitPath(const std::string& label) {
    return plat::Paths::launchDaemons() + "/" + label + ".socket";
}

std::string helperInstalledServiceUnitPath(const std::string& label) {
    return plat::Paths::launchDaemons() + "/" + label + ".service";
}

bool isHelperItemCurrent(const std::string& bundleContents, const HelperItem& item) {
    const std::string installed = plat::Paths::system(item.target);
    if (item.kind == HelperItem::Kind::MainRuleFile) {
        struct stat st {};
        return ::lstat(installed.c_str(), &st) == 0;
    }
    const std::string shipped = bundleContents + "/" + item.source;
    if (!sameBytes(shipped, installed)) {
        return false;
    }
    return item.kind != HelperItem::Kind::Program ||
           sameBytes(shipped + ".sig", installed + ".sig");
}

}  // namespace velt
