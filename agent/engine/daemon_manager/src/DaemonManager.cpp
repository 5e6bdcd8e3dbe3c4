#include "engine/DaemonManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "engine/HelperInstaller.h"
#include "engine/HelperManifest.h"
#include "plat/task.h"
#include "velt/MappedFile.h"
#include "velt/branding.h"

namespace velt {

namespace {

// pkexec's exit statuses: the dialog dismissed, and not authorized (or no authorization possible).
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

std::optional<std::string> findInPath(const std::string& program, const std::string& searchPath) {
    std::stringstream folders(searchPath);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) {
            continue;
        }
        const std::string candidate = folder + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::string lastLine(std::string text) {
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    const auto newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

}  // namespace

HelperInstallerProcess::HelperInstallerProcess(Options options) : options_(std::move(options)) {}

bool HelperInstallerProcess::needsAuthorization() const {
    switch (options_.elevation) {
        case Elevation::Direct:
            return false;
        case Elevation::Pkexec:
            return true;
        case Elevation::Automatic:
            break;
    }
    return ::geteuid() != 0;
}

HelperInstallerProcess::Run HelperInstallerProcess::run(
    const std::vector<std::string>& arguments) const {
    std::string program = options_.installerPath;
    std::vector<std::string> argv = arguments;
    if (needsAuthorization()) {
        const char* path = std::getenv("PATH");
        auto pkexec = findInPath("pkexec", options_.searchPath.value_or(path ? path : ""));
        if (!pkexec) {
            return {false, -1, "pkexec is not installed"};
        }
        argv.insert(argv.begin(), program);
        program = *pkexec;
    }
    plat::Task task(program, argv);
    task.setStandardInput(plat::Task::Stream::Null);
    task.setStandardOutput(plat::Task::Stream::Pipe);
    task.setStandardError(plat::Task::Stream::Pipe);
    std::string error;
    if (!task.launch(&error)) {
        return {false, -1, "cannot run " + program + ": " + error};
    }
    task.communicate();
    const int status = task.waitUntilExit();
    return {true, status, task.standardError()};
}

int HelperInstallerProcess::authorize(const std::string& /*prompt: the polkit action's message*/) {
    if (!needsAuthorization()) {
        return kAuthorizationSuccess;
    }
    const Run result = run({"--authorize"});
    if (!result.started) {
        return kAuthorizationToolExecuteFailure;
    }
    switch (result.status) {
        case 0:
            return kAuthorizationSuccess;
        case kPkexecDismissed:
            return kAuthorizationCanceled;
        case kPkexecNotAuthorized:
            return kAuthorizationDenied;
        default:
            return kAuthorizationToolExecuteFailure;
    }
}

void HelperInstallerProcess::uninstall(const std::string& label) {
    run({"--uninstall", label});
}

std::optional<plat::Error> HelperInstallerProcess::install(const std::string& label) {
    const Run result = run({"--install", label});
    if (!result.started) {
        return plat::Error(kOSStatusErrorDomain, kAuthorizationToolExecuteFailure,
                           {{plat::kLocalizedDescriptionKey, plat::Value(result.err)}});
    }
    if (result.status == 0) {
        return std::nullopt;
    }
    if (needsAuthorization() &&
        (result.status == kPkexecDismissed || result.status == kPkexecNotAuthorized)) {
        return plat::Error(kOSStatusErrorDomain, result.status == kPkexecDismissed
                                                     ? kAuthorizationCanceled
                                                     : kAuthorizationDenied);
    }
    std::string text = lastLine(result.err);
    if (text.empty()) {
        text = "The helper installer failed with status " + std::to_string(result.status) + ".";
    }
    return plat::Error(kHelperInstallErrorDomain, result.status,
                       {{plat::kLocalizedDescriptionKey, plat::Value(text)}});
}

DaemonManager::DaemonManager(std::vector<std::string> daemons, std::string bundleContents,
                             DaemonManagerPresenter& presenter,
                             std::unique_ptr<PrivilegedInstaller> installer)
    : daemons_(std::move(daemons)),
      bundleContents_(std::move(bundleContents)),
      presenter_(&presenter),
      installer_(std::move(installer)) {}

std::string DaemonManager::localPathForDaemon(const std::string& label) const {
    return helperLocalPath(bundleContents_, label);
}

std::string DaemonManager::installedPathForDaemon(const std::string& label) const {
    return helperInstalledPath(label);
}

std::string DaemonManager::installedPlistPathForDaemon(const std::string& label) const {
    return helperInstalledSocketUnitPath(label);
}

bool DaemonManager::isDaemonInstalled(const std::string& label) {
    struct stat st {};
    if (::stat(installedPlistPathForDaemon(label).c_str(), &st) != 0 ||
        ::stat(helperInstalledServiceUnitPath(label).c_str(), &st) != 0) {
        return false;
    }
    const auto installed = MappedFile(installedPathForDaemon(label)).sha256Hash();
    if (!installed || installed != MappedFile(localPathForDaemon(label)).sha256Hash()) {
        return false;
    }
    if (const auto items = helperItems(label)) {
        for (const auto& item : *items) {
            if (!isHelperItemCurrent(bundleContents_, item)) {
                return false;
            }
        }
    }
    return true;
}

int DaemonManager::ensureAuthorization() {
    if (authorized_) {
        return kAuthorizationSuccess;
    }
    // Root installs without asking: nobody is told a password will be asked for.
    if (installer_->needsAuthorization()) {
        presenter_->runModalAlert(
            brandLocalizableString("[product] needs privileged access"),
            brandLocalizableString("[product] for Mac needs privileged access to install its "
                                   "networking components and link them to the [product] "
                                   "app.\n\nYou will be asked for the admin password."));
    }
    const int status = installer_->authorize(
        brandLocalizableString("[product] requires system access to secure your network."));
    authorized_ = status == kAuthorizationSuccess;
    return status;
}

void DaemonManager::uninstallDaemon(const std::string& label) {
    installer_->uninstall(label);
}

bool DaemonManager::installDeamon(const std::string& label, std::optional<plat::Error>* error) {
    auto failure = installer_->install(label);
    if (error) {
        *error = failure;
    }
    return !failure;
}

bool DaemonManager::ensureDaemonsInstalled(std::optional<plat::Error>* error) {
    if (error) {
        error->reset();
    }
    for (const auto& label : daemons_) {
        if (isDaemonInstalled(label)) {
            continue;
        }
        const int status = ensureAuthorization();
        if (status != kAuthorizationSuccess) {
            if (status != kAuthorizationCanceled && error) {
                *error = plat::Error(kOSStatusErrorDomain, status);
            }
            return false;
        }
        uninstallDaemon(label);
        if (!installDeamon(label, error)) {
            return false;
        }
    }
    return true;
}

}  // namespace velt
