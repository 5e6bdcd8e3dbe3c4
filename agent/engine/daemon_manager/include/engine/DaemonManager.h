#pragma once
// DaemonManager: at start-up, makes sure the two helper daemons are installed and current, and
// installs them with the administrator's authorization when they are not.
//
// A daemon counts as installed when its job description (its socket and service units) exists, its
// installed program has the same SHA-256 as the one in the bundle, and what it needs on Linux is
// current too (engine/HelperManifest.h). The labels are checked in order; for the first one that
// is not installed the user is told once and asked for the authorization; each such label is then
// uninstalled and installed again. A cancelled authorization answers NO without an error (the
// application quits silently); any other status answers NO with an error of the system status
// domain carrying it; a failed installation answers NO with the installer's error.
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

// The privileged side: the authorization and the installer's runs.
class PrivilegedInstaller {
  public:
    virtual ~PrivilegedInstaller() = default;
    // False when this process may install without asking anyone (it runs as root).
    virtual bool needsAuthorization() const = 0;
    // Obtains the administrator's authorization; `prompt` is what the system's dialog shows. The
    // authorization status (kAuthorizationSuccess, kAuthorizationCanceled, ...).
    virtual int authorize(const std::string& prompt) = 0;
    // Results are not examined: install() overwrites whatever is left.
    virtual void uninstall(const std::string& label) = 0;
    virtual std::optional<plat::Error> install(const std::string& label) = 0;
};

// velt-helper-install as a child process: directly when this process is root, otherwise through
// pkexec, whose dismissed dialog (exit 126) is the cancelled authorization and whose refusal
// (127) the denied one. The polkit action keeps a granted authorization for a short while, so the
// installer's runs after authorize() are not asked again. The installer's own failures come back
// as errors of kHelperInstallErrorDomain with its exit status and its message.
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
    int authorize(const std::string& prompt) override;
    void uninstall(const std::string& label) override;
    std::optional<plat::Error> install(const std::string& label) override;

  private:
    struct Run {
        bool started = false;
        int status = -1;
        std::string err;
    };
    Run run(const std::vector<std::string>& arguments) const;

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
    int ensureAuthorization();
    void uninstallDaemon(const std::string& label);
    bool installDeamon(const std::string& label, std::optional<plat::Error>* error);

    std::string localPathForDaemon(const std::string& label) const;
    std::string installedPathForDaemon(const std::string& label) const;
    std::string installedPlistPathForDaemon(const std::string& label) const;

  private:
    std::vector<std::string> daemons_;
    std::string bundleContents_;
    DaemonManagerPresenter* presenter_;
    std::unique_ptr<PrivilegedInstaller> installer_;
    bool authorized_ = false;
};

}  // namespace velt
