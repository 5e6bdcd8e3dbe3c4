#pragma once
// DaemonManager: at start-up, makes sure the two helper daemons are installed and current, and
// installs them with the administrator's authorization when they are not.
//
// A daemon counts as installed when its job description (its socket and service units) exists, its
// installed program has the same bytes as the one in the bundle, and what it needs on Linux is
// current too (velt/HelperManifest.h). The labels are checked in order; when any is not installed,
// the user is told once, and one authorized run of the installer removes each such label and
// installs it again, in order, ending at the first failure. One run, because an authorization
// obtained through pkexec holds for that one process only: a run per step would ask the user once
// per step. A cancelled authorization (the dialog dismissed) answers NO without an error (the
// application quits silently); any other authorization failure answers NO with an error of the
// system status domain carrying its status; a failed installation answers NO with the
// installer's error.
//
// On Linux the privileged side is velt-helper-install from the bundle, started through pkexec, or
// directly when the application already runs as root (then nobody is asked and no alert is shown).
//
// Threading: the main thread, during start-up; the alert and the authorization block it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/error.h"

namespace velt {

inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";
// Authorization statuses.
inline constexpr int kAuthorizationSuccess = 0;
inline constexpr int kAuthorizationDenied = -60005;
inline constexpr int kAuthorizationCanceled = -60006;
inline constexpr int kAuthorizationToolExecuteFailure = -60031;

// What the manager asks of the screen.
class DaemonManagerPresenter {
  public:
    virtual ~DaemonManagerPresenter() = default;
    // Brings the application to the front and runs a modal alert with its single default button.
    virtual void runModalAlert(const std::string& message, const std::string& informativeText) = 0;
};

// The privileged side: the installer's authorized run.
class PrivilegedInstaller {
  public:
    // What one authorized run came to: the authorization's status and, once authorized, the
    // installer's failure.
    struct Outcome {
        int authorization = kAuthorizationSuccess;
        std::optional<plat::Error> error;
    };
    virtual ~PrivilegedInstaller() = default;
    // False when this process may install without asking anyone (it runs as root).
    virtual bool needsAuthorization() const = 0;
    // Obtains the administrator's authorization for one run of the installer, which removes each
    // helper of `labels` and installs it again, in order, ending at the first failure.
    virtual Outcome reinstall(const std::vector<std::string>& labels) = 0;
};

// velt-helper-install as a child process ("--reinstall" with the labels): directly when this
// process is root, otherwise through pkexec, whose dismissed dialog (exit 126) is the cancelled
// authorization and whose refusal (127) the denied one. The polkit action's message is the
// dialog's prompt. The installer's own failures come back as errors of kHelperInstallErrorDomain
// with its exit status and its message.
class HelperInstallerProcess final : public PrivilegedInstaller {
  public:
    enum class Elevation { Automatic, Direct, Pkexec };
    struct Options {
        // "<bundle>/Contents/MacOS/velt-helper-install".
        std::string installerPath;
        // Automatic: Direct when the effective user is root, else Pkexec.
        Elevation elevation = Elevation::Automatic;
        // The folders pkexec is looked for in; $PATH when unset.
        std::optional<std::string> searchPath;
    };
    explicit HelperInstallerProcess(Options options);

    bool needsAuthorization() const override;
    Outcome reinstall(const std::vector<std::string>& labels) override;

  private:
    Options options_;
};

class DaemonManager {
  public:
    // `daemons`: the labels, in order. `bundleContents`: the application's "Quillon.app/Contents".
    DaemonManager(std::vector<std::string> daemons, std::string bundleContents,
                  DaemonManagerPresenter& presenter,
                  std::unique_ptr<PrivilegedInstaller> installer);

    const std::vector<std::string>& daemons() const { return daemons_; }

    bool ensureDaemonsInstalled(std::optional<plat::Error>* error);
    bool isDaemonInstalled(const std::string& label);
    // Tells the user (once per check, and only when someone will be asked), then has `labels`
    // removed and installed again in one authorized run; the answer and error as above.
    bool reinstallDaemons(const std::vector<std::string>& labels,
                          std::optional<plat::Error>* error);

    std::string localPathForDaemon(const std::string& label) const;
    std::string installedPathForDaemon(const std::string& label) const;
    std::string installedPlistPathForDaemon(const std::string& label) const;

  private:
    std::vector<std::string> daemons_;
    std::string bundleContents_;
    DaemonManagerPresenter* presenter_;
    std::unique_ptr<PrivilegedInstaller> installer_;
};

}  // namespace velt
