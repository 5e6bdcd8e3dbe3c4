#pragma once
// The OpenVPN launcher: ends an earlier OpenVPN of ours, checks the code signatures of the
// plug-in and of the OpenVPN executable inside the application bundle, and starts OpenVPN with
// "--config" and the configuration file. One launcher is made for every start.
//
// What runs is exactly what was checked: OpenVPN is executed from the verified copy of its bytes,
// and the verified bytes of the bundle's "veltvpn.so" are written to a root-owned file
// (Settings::verifiedPluginPath) that the configuration's "plugin" directive names. That file
// lies in veltd's root-only folder; when it already holds exactly the verified bytes (the usual
// case: the same plug-in as at the last start) it is kept instead of being written again; with a
// record in Settings::installedPlugin, a file found holding them once is not read again while its
// identity and the sealed copy stay the same. With a
// cache in Settings::signatures (veltd has one for its lifetime), a file whose identity and whose
// signature's identity are unchanged since its last check is not verified again: its sealed copy
// from that check is what runs.
//
// Threading: veltd's main thread. connectUsingConfig blocks until the starter process has exited
// (OpenVPN detaches itself with "daemon").
#include <sys/types.h>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "plat/clock.h"
#include "plat/code_signature.h"
#include "plat/error.h"
#include "plat/result.h"
#include "plat/unique_fd.h"
#include "velt/BundleSecurity.h"

namespace velt {

class Logger;
class OpenVPNConfiguration;

// The application bundle as veltd uses it: where its auxiliary executables are.
class AgentBundle {
  public:
    // The bundle at `path` ("<...>/Quillon.app" or its "Contents" folder); nullopt when the path
    // holds no bundle tree.
    static std::optional<AgentBundle> bundleWithPath(const std::string& path);
    const std::string& bundlePath() const { return bundlePath_; }
    // "<bundle>/Contents/MacOS/<name>".
    std::string pathForAuxiliaryExecutable(const std::string& name) const;

  private:
    AgentBundle(std::string bundlePath, std::string executablesPath)
        : bundlePath_(std::move(bundlePath)), executablesPath_(std::move(executablesPath)) {}
    std::string bundlePath_;
    std::string executablesPath_;
};

class OpenVPN {
  public:
    // The verified plug-in file as last found holding the bytes of a sealed copy: that copy (held
    // open, so that no other copy can take its identity) and the file's identity then. The file
    // lies in a root-only folder and must be root's and writable by root only; any change to it
    // gives it another identity, so while it keeps this one it still holds those bytes.
    struct InstalledPlugin {
        plat::UniqueFd sealedCopy;
        plat::FileIdentity file;
    };

    struct Settings {
        std::string pidFile;             // Paths::system(Theme::openvpnPIDFile())
        std::string verifiedPluginPath;  // <veltd temporary folder>/veltvpn.so
        // How long an earlier OpenVPN gets to undo its tunnel after SIGTERM before SIGKILL.
        plat::Duration terminateGrace = std::chrono::seconds(5);
        BundleSecurity::Environment signatures = BundleSecurity::Environment::standard();
        // veltd keeps one for its lifetime; without it the file's bytes are compared every time.
        std::shared_ptr<InstalledPlugin> installedPlugin;
        Logger* logger = nullptr;  // Logger::veltD()
    };

    OpenVPN(AgentBundle veltBundle, Settings settings);

    const AgentBundle& veltBundle() const { return veltBundle_; }

    // The starter's process id when OpenVPN started and its starter exited with status 0; nullopt
    // when the configuration file is missing; the error of a signature failure, a launch failure or
    // a non-zero exit status.
    plat::Result<std::optional<pid_t>> connectUsingConfig(const OpenVPNConfiguration& config);

    // Ends the OpenVPN named in the pid file, only when that process runs the bundle's OpenVPN:
    // SIGTERM first, SIGKILL when it has not exited after the grace period. Anything else named
    // there (no number, 0, another program) is left alone.
    void killExistingOpenVPN();

    // Checks the bundle's plug-in and OpenVPN as a start does, so that a start soon after finds
    // both checks in Settings::signatures' cache (a file or signature changed meanwhile is
    // checked again by the start). Nothing without a cache. Any thread; blocks for the checks.
    static void checkAhead(const AgentBundle& bundle, const Settings& settings);

    // A task for the verified "openvpn" (arguments "--config" and `configPath`) after the plug-in
    // passed its check and its verified copy was written; nullptr with `error` set otherwise.
    std::unique_ptr<VerifiedTask> openvpnTaskOrError(const std::string& configPath,
                                                     std::optional<plat::Error>& error);

  private:
    Logger& logger() const;
    // Writes the verified bytes of `plugin` to Settings::verifiedPluginPath (temporary file, then
    // rename), unless the file there already holds exactly those bytes.
    std::optional<plat::Error> installVerifiedPlugin(const plat::StaticCode& plugin);
    // True when the file at Settings::verifiedPluginPath is a regular file of ours that only its
    // owner may write and its bytes equal the verified copy's (known from
    // Settings::installedPlugin, else compared, and then remembered there).
    bool installedPluginMatches(const plat::StaticCode& plugin) const;

    AgentBundle veltBundle_;
    Settings settings_;
};

}  // namespace velt
