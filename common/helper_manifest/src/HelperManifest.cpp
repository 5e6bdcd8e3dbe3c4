#include "velt/HelperManifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "plat/paths.h"
#include "plat/unique_fd.h"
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

// Reads exactly `size` bytes; false on an error or an early end (the file shrank meanwhile).
bool readFully(int fd, char* into, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, into, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        into += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// The two files are read side by side and compared as they come: files of different sizes are
// not read at all, and the first difference ends the reading. A digest of each would read the
// same bytes and hash them too; the check runs at every start of the application, before it is
// ready, over several megabytes.
bool isInstalledCopyCurrent(const std::string& shipped, const std::string& installed) {
    const plat::UniqueFd from(::open(shipped.c_str(), O_RDONLY | O_CLOEXEC));
    const plat::UniqueFd copy(::open(installed.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat shippedStat {};
    struct stat copyStat {};
    if (!from || !copy || ::fstat(from.get(), &shippedStat) != 0 ||
        ::fstat(copy.get(), &copyStat) != 0 || !S_ISREG(shippedStat.st_mode) ||
        !S_ISREG(copyStat.st_mode) || shippedStat.st_size != copyStat.st_size) {
        return false;
    }
    constexpr std::size_t kChunk = 256 * 1024;
    std::vector<char> a(kChunk);
    std::vector<char> b(kChunk);
    for (auto left = static_cast<std::size_t>(shippedStat.st_size); left > 0;) {
        const std::size_t n = std::min(left, kChunk);
        if (!readFully(from.get(), a.data(), n) || !readFully(copy.get(), b.data(), n) ||
            std::memcmp(a.data(), b.data(), n) != 0) {
            return false;
        }
        left -= n;
    }
    // Nothing beyond the size both had when opened.
    char extra = 0;
    return ::read(from.get(), &extra, 1) == 0 && ::read(copy.get(), &extra, 1) == 0;
}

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
    if (!isInstalledCopyCurrent(shipped, installed)) {
        return false;
    }
    return item.kind != HelperItem::Kind::Program ||
           isInstalledCopyCurrent(shipped + ".sig", installed + ".sig");
}

}  // namespace velt
