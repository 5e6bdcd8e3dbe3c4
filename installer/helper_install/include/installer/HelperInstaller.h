#pragma once
// The root side of the helper installation (run by velt-helper-install): puts one helper daemon,
// and what it needs on Linux (velt/HelperManifest.h), in place from the application's bundle.
//
// install(label):
//   1. Every shipped item of the label is opened and checked against its signature first: the
//      maker's items against the pinned maker certificate, the vendor's tool against the vendor
//      anchor shipped in the same bundle (itself maker-signed). One refused item refuses the
//      whole label before anything is written, so nothing is half-installed.
//   2. Each file that does not already hold the checked bytes with its mode is written from them
//      (never read again from the bundle): a temporary file in the target folder, fsync, owner
//      root when run as root, its mode (no group or other write), rename over the target, fsync
//      of the folder. A target that is a symbolic link or not a regular file is refused, and so is
//      any folder on the way below the root prefix that is a link, is not owned by this user or
//      may be written by others. The packet filter's main rule file is only made when missing,
//      with the default content veltd itself would write.
//   3. The label's units are enabled through the system manager.
// uninstall(label): disables the label's socket and service, removes its units and its program
// (results of those steps are not examined: install overwrites whatever is left). It runs just
// before an install, so it first checks the bundle as install does and removes nothing when the
// replacement would be refused: an update from a damaged bundle leaves the working helper alone.
// reinstall(labels): the application's repair of the helpers it found not current, all in the
// one run it was authorized for: uninstall and install of each label in order, ending at the
// first failure.
//
// Errors are of kHelperInstallErrorDomain (velt/HelperManifest.h).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/error.h"
#include "velt/HelperManifest.h"

namespace velt {

// The system manager's part: enabling and disabling units.
class SystemManager {
  public:
    virtual ~SystemManager() = default;
    // nullopt when every unit was enabled, else what went wrong. `changed`: files of the units
    // were just written, so services already running are restarted to pick them up.
    virtual std::optional<std::string> enable(const std::vector<std::string>& units,
                                              bool changed) = 0;
    // Disables the units and stops them; results are not examined.
    virtual void disable(const std::vector<std::string>& units) = 0;
};

// systemctl: with a running system manager on the real root, "daemon-reload", "enable --now" and,
// after a change, "try-restart" of the services among the units (sockets are never restarted:
// their service may hold them); "disable --now" to remove. Otherwise (an image, a test root)
// "--root=<root> enable" and "disable", which only make and remove the install links.
class SystemctlManager final : public SystemManager {
  public:
    // `systemctl`: the program to run. `managerRuns`: overrides systemManagerRuns() (tests).
    explicit SystemctlManager(std::string systemctl = "/usr/bin/systemctl",
                              std::optional<bool> managerRuns = std::nullopt);
    std::optional<std::string> enable(const std::vector<std::string>& units, bool changed) override;
    void disable(const std::vector<std::string>& units) override;
    // True when the units are handled by a running system manager (root prefix "/" and
    // /run/systemd/system present).
    static bool systemManagerRuns();

  private:
    bool managerRuns() const;
    std::optional<std::string> run(std::vector<std::string> arguments) const;

    std::string systemctl_;
    std::optional<bool> managerRuns_;
};

// Writes `bytes` to `path` (below the root prefix) as described above (step 2); an error text
// when refused or failed.
std::optional<std::string> installFileSafely(const std::string& path, const std::string& bytes,
                                             mode_t mode);

class HelperInstaller {
  public:
    // `bundleContents`: the "Quillon.app/Contents" folder to install from. `certificateHash`: the
    // maker's pinned leaf hash (Theme::certificateHash() in the program).
    HelperInstaller(std::string bundleContents, SystemManager& systemManager,
                    std::string certificateHash);

    // The system paths (behind the root prefix) written by the last install() or reinstall().
    const std::vector<std::string>& written() const { return written_; }

    // Called with the bundle path of each shipped file right after it passed its check (before
    // the next is checked or anything is written): where tests change the bundle under the
    // installer's feet. Nothing by default.
    void setItemChecked(std::function<void(const std::string& source)> itemChecked) {
        itemChecked_ = std::move(itemChecked);
    }

    std::optional<plat::Error> install(const std::string& label);
    std::optional<plat::Error> uninstall(const std::string& label);
    std::optional<plat::Error> reinstall(const std::vector<std::string>& labels);

  private:
    // install() without forgetting what was written before.
    std::optional<plat::Error> installAdding(const std::string& label);

    std::string bundleContents_;
    SystemManager* systemManager_;
    std::string certificateHash_;
    std::vector<std::string> written_;
    std::function<void(const std::string&)> itemChecked_;
};

}  // namespace velt
