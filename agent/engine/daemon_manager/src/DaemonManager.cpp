/*
 * Decides at start-up whether the helper daemons need reinstalling, and runs one privileged
 * reinstall covering every outdated one. ensureDaemonsInstalled checks each label with
 * isDaemonInstalled and collects the outdated ones in order. reinstallDaemons warns the user
 * through the presenter and hands the list to the PrivilegedInstaller. HelperInstallerProcess
 * launches velt-helper-install with --reinstall, through pkexec unless no authorization is needed,
 * and maps the child's exit status to an authorization status and an optional error.
 */
#include "engine/DaemonManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "plat/task.h"
#include "velt/HelperManifest.h"
#include "velt/branding.h"

namespace velt {

namespace {

// pkexec's exit statuses: the dialog dismissed, and not authorized (or no authorization possible).
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// Splits searchPath on ':' and returns the first folder holding an executable of that name; empty
// entries are skipped, so a stray colon never means the current directory, and an empty path finds
// nothing.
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

// Trailing newlines are dropped first so a message that ends in one still yields its last text
// line: "warn\nfailed\n\n" gives "failed", and text without a newline comes back whole.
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
    // Automatic checks the effective user ID, so a process running with root's effective ID
    // installs directly.
    return ::geteuid() != 0;
}

PrivilegedInstaller::Outcome HelperInstallerProcess::reinstall(
    const std::vector<std::string>& labels) {
    std::string program = options_.installerPath;
    std::vector<std::string> argv{"--reinstall"};
    argv.insert(argv.end(), labels.begin(), labels.end());
    // The elevation is decided once and reused below, so pkexec's exit statuses are interpreted
    // only when pkexec actually ran.
    const bool throughPkexec = needsAuthorization();
    if (throughPkexec) {
        const char* path = std::getenv("PATH");
        // The configured search path wins over $PATH; with neither, nothing is found, and the
        // tool-execute status without an error becomes an OS status error in reinstallDaemons.
        auto pkexec = findInPath("pkexec", options_.searchPath.value_or(path ? path : ""));
        if (!pkexec) {
            return {kAuthorizationToolExecuteFailure, std::nullopt};
        }
        // pkexec takes the installer as its first argument, so the installer path goes in front of
        // --reinstall and pkexec becomes the program.
        argv.insert(argv.begin(), program);
        program = *pkexec;
    }
    plat::Task task(program, argv);
    // Standard input is null so the installer cannot wait on input; both outputs are piped so
    // standard error can supply the failure text.
    task.setStandardInput(plat::Task::Stream::Null);
    task.setStandardOutput(plat::Task::Stream::Pipe);
    task.setStandardError(plat::Task::Stream::Pipe);
    std::string failure;
    if (!task.launch(&failure)) {
        return {kAuthorizationToolExecuteFailure,
                plat::Error(kOSStatusErrorDomain, kAuthorizationToolExecuteFailure,
                            {{plat::kLocalizedDescriptionKey,
                              plat::Value("cannot run " + program + ": " + failure)}})};
    }
    task.communicate();
    const int status = task.waitUntilExit();
    if (status == 0) {
        return {};
    }
    // 126 and 127 mean cancellation and denial only through pkexec; a direct run that exits with
    // either is treated as an installer failure.
    if (throughPkexec && status == kPkexecDismissed) {
        return {kAuthorizationCanceled, std::nullopt};
    }
    if (throughPkexec && status == kPkexecNotAuthorized) {
        return {kAuthorizationDenied, std::nullopt};
    }
    // The last line of standard error becomes the message; exit 3 with nothing on standard error
    // gives "The helper installer failed with status 3."
    std::string text = lastLine(task.standardError());
    if (text.empty()) {
        text = "The helper installer failed with status " + std::to_string(status) + ".";
    }
    // Authorization succeeded here, so only the error marks the failure, and reinstallDaemons
    // answers NO because it is set.
    return {kAuthorizationSuccess,
            plat::Error(kHelperInstallErrorDomain, status,
                        {{plat::kLocalizedDescriptionKey, plat::Value(text)}})};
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
    // Both the socket unit and the service unit must exist before any content is compared; if
    // either is missing, the label is reinstalled whatever its program bytes.
    if (::stat(installedPlistPathForDaemon(label).c_str(), &st) != 0 ||
        ::stat(helperInstalledServiceUnitPath(label).c_str(), &st) != 0) {
        return false;
    }
    // The manifest lists the helper's own program first; a label without one is its program.
    const auto items = helperItems(label);
    if (!items) {
        return isInstalledCopyCurrent(localPathForDaemon(label), installedPathForDaemon(label));
    }
    // Every manifest item must be current; the first stale item ends the check.
    for (const auto& item : *items) {
        if (!isHelperItemCurrent(bundleContents_, item)) {
            return false;
        }
    }
    return true;
}

bool DaemonManager::reinstallDaemons(const std::vector<std::string>& labels,
                                     std::optional<plat::Error>* error) {
    // Root installs without asking: nobody is told a password will be asked for.
    if (installer_->needsAuthorization()) {
        presenter_->runModalAlert(
            brandLocalizableString("[product] needs privileged access"),
            brandLocalizableString("[product] for Mac needs privileged access to install its "
                                   "networking components and link them to the [product] "
                                   "app.\n\nYou will be asked for the admin password."));
    }
    auto outcome = installer_->reinstall(labels);
    // Any non-success status ends in NO: cancellation clears even an error the installer gave, and
    // any other status keeps the installer's error or gets one with that status as its code.
    if (outcome.authorization != kAuthorizationSuccess) {
        // A dismissed dialog is the user's choice: the application quits without a word.
        if (outcome.authorization != kAuthorizationCanceled) {
            outcome.error =
                outcome.error.value_or(plat::Error(kOSStatusErrorDomain, outcome.authorization));
        } else {
            outcome.error.reset();
        }
    }
    // error may be null, and the caller then gets only the answer.
    if (error) {
        *error = outcome.error;
    }
    return outcome.authorization == kAuthorizationSuccess && !outcome.error;
}

bool DaemonManager::ensureDaemonsInstalled(std::optional<plat::Error>* error) {
    // The error is cleared first so that a run with everything installed leaves no earlier error
    // behind.
    if (error) {
        error->reset();
    }
    std::vector<std::string> outdated;
    for (const auto& label : daemons_) {
        if (!isDaemonInstalled(label)) {
            outdated.push_back(label);
        }
    }
    // With nothing outdated the check short-circuits, so no alert is shown and the installer never
    // runs.
    return outdated.empty() || reinstallDaemons(outdated, error);
}

}  // namespace velt
