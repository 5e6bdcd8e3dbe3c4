/*
 * Installs helper programs, their signature files and unit files from an app bundle into system
 * locations, then enables them through a system manager. install first verifies the signature of
 * every non-rule item and keeps the verified bytes, using the item marked as platform anchor to
 * check later vendor-signed items. Only after all items pass does it write each item not already
 * current through installFileSafely, which writes a temporary file in a checked folder and renames
 * it over the target. SystemctlManager runs systemctl either live or against a root path, and
 * uninstall disables the socket unit and unlinks the installed files.
 */
#include "engine/HelperInstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "engine/HelperManifest.h"
#include "plat/code_signature.h"
#include "plat/file_io.h"
#include "plat/paths.h"
#include "plat/task.h"
#include "plat/unique_fd.h"
#include "velt/BundleSecurity.h"
#include "velt/PfManagerImpl.h"

namespace velt {

namespace {

plat::Error installError(int code, const std::string& text) {
    return plat::Error(kHelperInstallErrorDomain, code,
                       {{plat::kLocalizedDescriptionKey, plat::Value(text)}});
}

std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Retries after EINTR and keeps writing after partial writes. A zero-byte write or any other error
// returns false.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The leading dot hides the file, and two random numbers make a clash unlikely; a clash still
// fails O_EXCL and is retried by the caller.
std::string temporaryName(const std::string& name) {
    static std::random_device device;
    return "." + name + "." + std::to_string(device()) + std::to_string(device()) + ".tmp";
}

// The checked bytes of a sealed copy.
std::optional<std::string> sealedBytes(const plat::StaticCode& code) {
    // Reads from the descriptor the signature check used, rewound to the start, so the bytes
    // installed are the ones that were verified rather than a fresh read of the path.
    const int fd = code.verifiedDescriptor();
    if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        return std::nullopt;
    }
    return plat::readDescriptor(fd);
}

std::string vendorRequirement(const std::string& identifier) {
    return "identifier \"" + identifier + "\" and anchor apple";
}

}  // namespace

// Returns failure text, or nullopt on success. The path needs a slash and a name; for example,
// "/x" gives folder "/" and name "x".
std::optional<std::string> installFileSafely(const std::string& path, const std::string& bytes,
                                             mode_t mode) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
        return "not a file path: " + path;
    }
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    if (!plat::Paths::createDirectories(folder)) {
        return errnoText("cannot make " + folder);
    }
    // The folder is opened without following links, and later steps work relative to this handle
    // so the folder cannot be swapped by path.
    plat::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        return errnoText("cannot open the folder " + folder + " (a symbolic link is refused)");
    }
    struct stat st {};
    // The folder must belong to the effective user and must not be writable by group or others.
    if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        return "the folder " + folder + " is not owned by this user or is writable by others";
    }
    // An existing target must be a regular file, and a missing one is fine.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        return path + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a regular file") +
               ": refused";
    }

    std::string temporary;
    plat::UniqueFd file;
    // Up to eight random names are tried before giving up.
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
        temporary = temporaryName(name);
        file = plat::UniqueFd(::openat(dir.get(), temporary.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!file) {
        return errnoText("cannot make a temporary file in " + folder);
    }
    const bool asRoot = ::geteuid() == 0;
    // As root the file is owned by root, and group and other write bits are always stripped, so
    // 0666 becomes 0644. The fsync before the rename keeps a partly written file from appearing
    // under the target name.
    if (!writeAll(file.get(), bytes) || (asRoot && ::fchown(file.get(), 0, 0) != 0) ||
        ::fchmod(file.get(), mode & ~static_cast<mode_t>(022)) != 0 || ::fsync(file.get()) != 0) {
        const std::string text = errnoText("cannot write " + path);
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        return text;
    }
    file.reset();
    // Renaming within one folder replaces the target in one step, and on any failure the temporary
    // file is removed.
    if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
        const std::string text = errnoText("cannot replace " + path);
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        return text;
    }
    ::fsync(dir.get());
    return std::nullopt;
}

SystemctlManager::SystemctlManager(std::string systemctl) : systemctl_(std::move(systemctl)) {}

bool SystemctlManager::systemManagerRuns() {
    // True only when no alternate root is set and systemd's runtime folder exists.
    return plat::Paths::root().empty() && ::access("/run/systemd/system", F_OK) == 0;
}

std::optional<std::string> SystemctlManager::enable(const std::vector<std::string>& units) {
    std::vector<std::string> arguments;
    if (systemManagerRuns()) {
        // Reloaded first so newly written unit files are seen before enabling.
        auto reload = plat::Task::run(systemctl_, {"daemon-reload"});
        if (!reload || reload->status != 0) {
            return "systemctl daemon-reload failed" + (reload ? ": " + reload->err : std::string());
        }
        arguments = {"enable", "--now"};
    } else {
        const std::string root = plat::Paths::root();
        // Without a running system manager the units are only enabled under the root, using "/"
        // when the root is empty, and are not started.
        arguments = {"--root=" + (root.empty() ? std::string("/") : root), "enable"};
    }
    arguments.insert(arguments.end(), units.begin(), units.end());
    auto result = plat::Task::run(systemctl_, arguments);
    if (!result) {
        return "cannot run " + systemctl_;
    }
    if (result->status != 0) {
        return "systemctl enable failed (" + std::to_string(result->status) + "): " + result->err;
    }
    return std::nullopt;
}

void SystemctlManager::disable(const std::vector<std::string>& units) {
    std::vector<std::string> arguments;
    if (systemManagerRuns()) {
        arguments = {"disable", "--now"};
    } else {
        const std::string root = plat::Paths::root();
        arguments = {"--root=" + (root.empty() ? std::string("/") : root), "disable"};
    }
    arguments.insert(arguments.end(), units.begin(), units.end());
    // The result is ignored, so disabling never fails.
    plat::Task::run(systemctl_, arguments);
}

HelperInstaller::HelperInstaller(std::string bundleContents, SystemManager& systemManager,
                                 std::string certificateHash)
    : bundleContents_(std::move(bundleContents)),
      systemManager_(&systemManager),
      certificateHash_(std::move(certificateHash)) {}

std::optional<plat::Error> HelperInstaller::install(const std::string& label) {
    // Cleared on each call, so it lists only this attempt's writes, including those made before a
    // failure.
    written_.clear();
    const auto items = helperItems(label);
    if (!items) {
        return installError(kHelperInstallUnknownLabel, "unknown helper: " + label);
    }

    // Everything is checked before anything is written.
    struct Checked {
        const HelperItem* item;
        std::string bytes;
        std::string signature;
    };
    std::vector<Checked> checked;
    std::unique_ptr<plat::StaticCode> anchor;
    BundleSecurity::Environment maker = BundleSecurity::Environment::standard();
    maker.certificateHash = certificateHash_;
    for (const auto& item : *items) {
        if (item.kind == HelperItem::Kind::MainRuleFile) {
            // The main rule file comes from defaultMainConfig, not the bundle, and has no
            // signature to check.
            checked.push_back({&item, defaultMainConfig(), {}});
            continue;
        }
        const std::string source = bundleContents_ + "/" + item.source;
        plat::CodeSignStatus status = plat::CodeSignStatus::Ok;
        std::unique_ptr<plat::StaticCode> code;
        if (item.vendorSigned) {
            // A vendor-signed item needs the anchor checked earlier in the list, so item order
            // matters.
            if (!anchor) {
                return installError(kHelperInstallSignatureRefused,
                                    source + ": no checked vendor anchor to check it against");
            }
            // The anchor is given through its verified descriptor under /proc/self/fd, so trust
            // rests on the file that was checked.
            const plat::TrustSettings trust{"/proc/self/fd/" +
                                            std::to_string(anchor->verifiedDescriptor())};
            code = plat::CodeSignature::verifyAndOpen(source, vendorRequirement(item.identifier),
                                                      trust, &status);
        } else {
            code = plat::CodeSignature::verifyAndOpen(
                source, BundleSecurity::requirementForVeltFile(item.identifier, maker),
                maker.trust, &status);
        }
        if (!code) {
            return installError(kHelperInstallSignatureRefused,
                                source + ": signature refused (" + plat::describe(status) + ")");
        }
        auto bytes = sealedBytes(*code);
        std::optional<std::string> signature;
        if (item.kind == HelperItem::Kind::Program) {
            // Programs need a .sig file beside the source, read without following links.
            signature = plat::readFile(source + ".sig", O_NOFOLLOW);
        }
        if (!bytes || (item.kind == HelperItem::Kind::Program && !signature)) {
            return installError(kHelperInstallBadBundle, "cannot read " + source);
        }
        checked.push_back({&item, std::move(*bytes), signature.value_or("")});
        if (item.identifier == "com.orvale.velt.platform-anchor") {
            anchor = std::move(code);
        }
    }

    for (const auto& entry : checked) {
        const HelperItem& item = *entry.item;
        if (isHelperItemCurrent(bundleContents_, item)) {
            continue;
        }
        const std::string target = plat::Paths::system(item.target);
        std::optional<std::string> failure;
        if (item.kind == HelperItem::Kind::Program) {
            // The .sig is written before its program, and each path is recorded as soon as it is
            // written.
            failure = installFileSafely(target + ".sig", entry.signature, 0644);
            if (!failure) {
                written_.push_back(target + ".sig");
            }
        }
        if (!failure) {
            failure = installFileSafely(target, entry.bytes, item.mode);
        }
        if (failure) {
            return installError(kHelperInstallWriteFailed, *failure);
        }
        written_.push_back(target);
    }

    // Enabling runs even when every item was already current.
    if (auto failure = systemManager_->enable(helperUnitsToEnable(label))) {
        return installError(kHelperInstallEnableFailed, *failure);
    }
    return std::nullopt;
}

void HelperInstaller::uninstall(const std::string& label) {
    // Unknown labels are ignored.
    if (!isKnownHelperLabel(label)) {
        return;
    }
    // The socket is disabled before its files are removed. Unlink errors are ignored, so files
    // already missing do no harm.
    systemManager_->disable({label + ".socket"});
    for (const std::string& path :
         {helperInstalledSocketUnitPath(label), helperInstalledServiceUnitPath(label),
          helperInstalledPath(label), helperInstalledPath(label) + ".sig"}) {
        ::unlink(path.c_str());
    }
}

}  // namespace velt
