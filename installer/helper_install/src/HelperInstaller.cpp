/*
 * Puts a helper label's files in place from the bundle and enables its units. checkItems verifies
 * every shipped item and keeps the bytes read through the verified descriptors, so nothing is read
 * again from the bundle. installAdding writes each item through installFileSafely, which reaches
 * the target folder through openTrustedFolder and replaces the file by rename, then hands the
 * label's units to the SystemManager. written_ collects the paths written; install clears it,
 * while reinstall lets it grow across labels. uninstall runs the same check before it disables or
 * removes anything.
 */
#include "installer/HelperInstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "plat/code_signature.h"
#include "plat/code_signing.h"
#include "plat/file_io.h"
#include "plat/paths.h"
#include "plat/task.h"
#include "plat/unique_fd.h"
#include "velt/BundleSecurity.h"
#include "velt/HelperManifest.h"
#include "velt/pf_config.h"

namespace velt {

namespace {

// Callers pick the code; the text becomes the localized description.
plat::Error installError(int code, const std::string& text) {
    return plat::Error(kHelperInstallErrorDomain, code,
                       {{plat::kLocalizedDescriptionKey, plat::Value(text)}});
}

// Must run right after the failing call: the callers below build the text before unlinkat can
// change errno.
std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Yields a hidden name such as ".veltd.<n1><n2>.tmp" from two random numbers; a clash fails O_EXCL
// and the caller tries again, at most 8 times.
std::string temporaryName(const std::string& name) {
    static std::random_device device;
    return "." + name + "." + std::to_string(device()) + std::to_string(device()) + ".tmp";
}

// The checked bytes of a sealed copy (the file's or its signature's).
std::optional<std::string> sealedBytes(int fd) {
    // Reads from offset 0 whatever the descriptor's position; no descriptor (negative) or a failed
    // seek gives nullopt, which checkItems reports as a bad bundle.
    if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        return std::nullopt;
    }
    return plat::readDescriptor(fd);
}

// True when `path` is already a regular file of this user with `mode` and exactly `bytes`.
bool isInstalled(const std::string& path, const std::string& bytes, mode_t mode) {
    // lstat keeps a link from ever counting as installed; the bits compared include setuid and
    // sticky (07777), and the content is read only when type, owner, mode and size all match.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 07777) != mode || static_cast<std::size_t>(st.st_size) != bytes.size()) {
        return false;
    }
    return plat::readFile(path, O_NOFOLLOW) == bytes;
}

// Opens (making what is missing, 0755) each folder of `folder` below the root prefix without
// following a link, and checks each: a directory owned by this user that nobody else may write.
// So no one but this user can have put a link anywhere on the way.
std::optional<std::string> openTrustedFolder(const std::string& folder, plat::UniqueFd* out) {
    // An empty root means the real root. With root "/tmp/r", "/tmp/rx/a" is refused and
    // "/tmp/r/etc" passes; with an empty root, a relative folder such as "etc" is refused because
    // its first character is not '/'.
    const std::string root = plat::Paths::root();
    if (folder.compare(0, root.size(), root) != 0 ||
        (folder.size() > root.size() && folder[root.size()] != '/')) {
        return folder + " is outside the root " + root;
    }
    plat::UniqueFd dir(
        ::open(root.empty() ? "/" : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return errnoText("cannot open " + (root.empty() ? std::string("/") : root));
    }
    // walked only serves the messages. With root "" and folder "/etc/velt", start is 1 and the
    // names are "etc" then "velt"; empty names from "//" are skipped.
    std::string walked = root;
    std::size_t start = root.size() + 1;
    while (start <= folder.size()) {
        auto end = folder.find('/', start);
        if (end == std::string::npos) {
            end = folder.size();
        }
        const std::string name = folder.substr(start, end - start);
        start = end + 1;
        if (name.empty()) {
            continue;
        }
        walked += "/" + name;
        // EEXIST is accepted because an existing folder still has to pass the open and ownership
        // checks below.
        const bool made = ::mkdirat(dir.get(), name.c_str(), 0755) == 0;
        if (!made && errno != EEXIST) {
            return errnoText("cannot make " + walked);
        }
        plat::UniqueFd next(
            ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            return errnoText("cannot open the folder " + walked + " (a symbolic link is refused)");
        }
        // What it made is readable by all whatever the umask: the helpers run from here.
        if (made) {
            ::fchmod(next.get(), 0755);
        }
        struct stat st {};
        // Run as root, every folder must be root-owned; mode & 022 rejects group or other write.
        if (::fstat(next.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
            return "the folder " + walked + " is not owned by this user or is writable by others";
        }
        // Each step opens relative to the folder already checked, so a parent renamed after its
        // check cannot redirect the walk.
        dir = std::move(next);
    }
    *out = std::move(dir);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> installFileSafely(const std::string& path, const std::string& bytes,
                                             mode_t mode) {
    // "/etc/" or a bare "name" has no file part after a slash and is refused.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
        return "not a file path: " + path;
    }
    const std::string folder = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    plat::UniqueFd dir;
    if (auto refused = openTrustedFolder(folder, &dir)) {
        return refused;
    }
    struct stat st {};
    // A missing target passes (fstatat fails); an existing one must be a regular file.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        return path + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a regular file") +
               ": refused";
    }

    std::string temporary;
    plat::UniqueFd file;
    // 0600 keeps others from reading the partial file before fchmod sets the final mode.
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
        temporary = temporaryName(name);
        file = plat::UniqueFd(::openat(dir.get(), temporary.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!file) {
        return errnoText("cannot make a temporary file in " + folder);
    }
    const bool asRoot = ::geteuid() == 0;
    // The mode loses group and other write, e.g. 0775 becomes 0755; fsync comes before the rename
    // so the new name never points at data not yet on disk. Any failure removes the temporary
    // file.
    if (!plat::writeAll(file.get(), bytes) || (asRoot && ::fchown(file.get(), 0, 0) != 0) ||
        ::fchmod(file.get(), mode & ~static_cast<mode_t>(022)) != 0 || ::fsync(file.get()) != 0) {
        const std::string text = errnoText("cannot write " + path);
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        return text;
    }
    file.reset();
    // Both names are in the same folder, so readers see either the old file or the new one, never
    // a partial one.
    if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
        const std::string text = errnoText("cannot replace " + path);
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        return text;
    }
    ::fsync(dir.get());
    return std::nullopt;
}

SystemctlManager::SystemctlManager(std::string systemctl, std::optional<bool> managerRuns)
    : systemctl_(std::move(systemctl)), managerRuns_(managerRuns) {}

// Static and not overridable; tests set managerRuns_ instead.
bool SystemctlManager::systemManagerRuns() {
    return plat::Paths::root().empty() && ::access("/run/systemd/system", F_OK) == 0;
}

bool SystemctlManager::managerRuns() const {
    return managerRuns_.value_or(systemManagerRuns());
}

// Arguments are taken by value so "--root=" can be prepended: with root "/srv/img", enable
// a.service runs as "--root=/srv/img enable a.service". A nonzero status gives the full command
// and its stderr.
std::optional<std::string> SystemctlManager::run(std::vector<std::string> arguments) const {
    if (!managerRuns()) {
        const std::string root = plat::Paths::root();
        arguments.insert(arguments.begin(), "--root=" + (root.empty() ? std::string("/") : root));
    }
    auto result = plat::Task::run(systemctl_, arguments);
    if (!result) {
        return "cannot run " + systemctl_;
    }
    if (result->status != 0) {
        std::string command;
        for (const auto& argument : arguments) {
            command += " " + argument;
        }
        return "systemctl" + command + " failed (" + std::to_string(result->status) +
               "): " + result->err;
    }
    return std::nullopt;
}

// With units x.socket and x.service and a running manager: daemon-reload, enable --now for both,
// then try-restart x.service only if changed. Otherwise only "--root=... enable" runs, and restart
// stays at its one word, so no restart.
std::optional<std::string> SystemctlManager::enable(const std::vector<std::string>& units,
                                                    bool changed) {
    std::vector<std::string> enable{"enable"};
    std::vector<std::string> restart{"try-restart"};
    if (managerRuns()) {
        if (auto failure = run({"daemon-reload"})) {
            return failure;
        }
        enable.push_back("--now");
        for (const auto& unit : units) {
            // A name shorter than ".socket" counts as a service.
            if (unit.size() < 7 || unit.compare(unit.size() - 7, 7, ".socket") != 0) {
                restart.push_back(unit);
            }
        }
    }
    enable.insert(enable.end(), units.begin(), units.end());
    if (auto failure = run(enable)) {
        return failure;
    }
    if (changed && restart.size() > 1) {
        return run(restart);
    }
    return std::nullopt;
}

// The outcome of run is dropped; --now is added only when a manager runs.
void SystemctlManager::disable(const std::vector<std::string>& units) {
    std::vector<std::string> arguments{"disable"};
    if (managerRuns()) {
        arguments.push_back("--now");
    }
    arguments.insert(arguments.end(), units.begin(), units.end());
    run(arguments);
}

// Only a pointer is kept: the SystemManager must outlive the installer.
HelperInstaller::HelperInstaller(std::string bundleContents, SystemManager& systemManager,
                                 std::string certificateHash)
    : bundleContents_(std::move(bundleContents)),
      systemManager_(&systemManager),
      certificateHash_(std::move(certificateHash)) {}

namespace {

// One shipped item after its check: the bytes that were checked and, for a program, its signature.
struct CheckedItem {
    HelperItem item;
    // For the main rule file, the default content rather than bundle bytes.
    std::string bytes;
    // Empty for every kind but Program.
    std::string signature;
};

// Checks every shipped item of `label` (see the header); the checked items or the first refusal.
std::optional<plat::Error> checkItems(const std::string& bundleContents,
                                      const std::string& certificateHash, const std::string& label,
                                      const std::function<void(const std::string&)>& itemChecked,
                                      std::vector<CheckedItem>* checked) {
    // Items are checked in helperItems order, so the anchor must come before any vendor-signed
    // item or that item is refused.
    const auto items = helperItems(label);
    if (!items) {
        return installError(kHelperInstallUnknownLabel, "unknown helper: " + label);
    }
    std::unique_ptr<plat::StaticCode> anchor;
    BundleSecurity::Environment maker = BundleSecurity::Environment::standard();
    maker.certificateHash = certificateHash;
    for (const auto& item : *items) {
        // This item has no signature; its content is generated.
        if (item.kind == HelperItem::Kind::MainRuleFile) {
            checked->push_back({item, defaultMainConfig(), {}});
            continue;
        }
        const std::string source = bundleContents + "/" + item.source;
        plat::CodeSignStatus status = plat::CodeSignStatus::Ok;
        std::unique_ptr<plat::StaticCode> code;
        if (item.vendorSigned) {
            if (!anchor) {
                return installError(kHelperInstallSignatureRefused,
                                    source + ": no checked vendor anchor to check it against");
            }
            // The vendor trust is the anchor through its verified descriptor, so the bytes that
            // passed are used, not whatever lies at the bundle path now.
            const plat::TrustSettings trust{"/proc/self/fd/" +
                                            std::to_string(anchor->verifiedDescriptor())};
            code = plat::CodeSignature::verifyAndOpen(
                source, BundleSecurity::requirementForVendorFile(item.identifier), trust, &status);
        } else {
            code = plat::CodeSignature::verifyAndOpen(
                source, BundleSecurity::requirementForVeltFile(item.identifier, maker), maker.trust,
                &status);
        }
        if (!code) {
            return installError(kHelperInstallSignatureRefused,
                                source + ": signature refused (" + plat::describe(status) + ")");
        }
        if (itemChecked) {
            itemChecked(source);
        }
        // Taken from the verified descriptor, so these are the bytes that passed, even if the
        // bundle changed after the check.
        auto bytes = sealedBytes(code->verifiedDescriptor());
        std::optional<std::string> signature;
        if (item.kind == HelperItem::Kind::Program) {
            // The signature as it was checked: the path may name another file by now.
            signature = sealedBytes(code->verifiedSignatureDescriptor());
        }
        if (!bytes || (item.kind == HelperItem::Kind::Program && !signature)) {
            return installError(kHelperInstallBadBundle, "cannot read " + source);
        }
        checked->push_back({item, std::move(*bytes), signature.value_or("")});
        // Kept after its own bytes were recorded; later vendor-signed items are checked against
        // it.
        if (item.identifier == "com.orvale.velt.platform-anchor") {
            anchor = std::move(code);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<plat::Error> HelperInstaller::install(const std::string& label) {
    written_.clear();
    return installAdding(label);
}

// Stops at the first error. written_ keeps the earlier labels' paths, and each label's bundle is
// checked twice: once by uninstall and once by installAdding.
std::optional<plat::Error> HelperInstaller::reinstall(const std::vector<std::string>& labels) {
    written_.clear();
    for (const auto& label : labels) {
        if (auto error = uninstall(label)) {
            return error;
        }
        if (auto error = installAdding(label)) {
            return error;
        }
    }
    return std::nullopt;
}

std::optional<plat::Error> HelperInstaller::installAdding(const std::string& label) {
    // The changed flag counts only this label's writes: with 3 paths from earlier labels and
    // nothing new, 3 > 3 is false and no restart is asked.
    const std::size_t writtenBefore = written_.size();
    // Everything is checked before anything is written.
    std::vector<CheckedItem> checked;
    if (auto refused =
            checkItems(bundleContents_, certificateHash_, label, itemChecked_, &checked)) {
        return refused;
    }

    for (const auto& entry : checked) {
        const HelperItem& item = entry.item;
        const std::string target = plat::Paths::system(item.target);
        // The pointers refer into the entries of checked, which outlive this loop.
        std::vector<std::pair<std::string, const std::string*>> files;
        if (item.kind == HelperItem::Kind::MainRuleFile) {
            // The machine's own file is kept (even a link: it is never written through).
            struct stat st {};
            // Any existing entry, even a dangling link, keeps the machine's file; only a missing
            // one is made.
            if (::lstat(target.c_str(), &st) != 0) {
                files.push_back({target, &entry.bytes});
            }
        } else {
            // The signature is written before the program it belongs to.
            if (item.kind == HelperItem::Kind::Program) {
                files.push_back({target + ".sig", &entry.signature});
            }
            files.push_back({target, &entry.bytes});
        }
        for (const auto& [path, bytes] : files) {
            // The target gets the item's mode; a ".sig" file gets 0644.
            const mode_t mode = path == target ? item.mode : 0644;
            if (item.kind != HelperItem::Kind::MainRuleFile && isInstalled(path, *bytes, mode)) {
                continue;
            }
            if (auto failure = installFileSafely(path, *bytes, mode)) {
                return installError(kHelperInstallWriteFailed, *failure);
            }
            // Only files actually rewritten are listed, so a run where everything was already in
            // place records none.
            written_.push_back(path);
        }
    }

    // Units are enabled even when nothing was written; only the restart depends on writes.
    if (auto failure =
            systemManager_->enable(helperUnitsToEnable(label), written_.size() > writtenBefore)) {
        return installError(kHelperInstallEnableFailed, *failure);
    }
    return std::nullopt;
}

std::optional<plat::Error> HelperInstaller::uninstall(const std::string& label) {
    // Nothing is removed unless the bundle holds a replacement that install() would accept: an
    // update from a damaged bundle leaves the working helper in place.
    std::vector<CheckedItem> checked;
    if (auto refused =
            checkItems(bundleContents_, certificateHash_, label, itemChecked_, &checked)) {
        return refused;
    }
    // Disable and unlink results are ignored: a missing file or unit does not stop the removal.
    systemManager_->disable({label + ".socket", label + ".service"});
    for (const std::string& path :
         {helperInstalledSocketUnitPath(label), helperInstalledServiceUnitPath(label),
          helperInstalledPath(label), helperInstalledPath(label) + ".sig"}) {
        ::unlink(path.c_str());
    }
    return std::nullopt;
}

}  // namespace velt
