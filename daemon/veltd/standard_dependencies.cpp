/*
 * Builds the VeltD::Dependencies that a running veltd is made from. One Logger and the main run
 * loop are handed to every component that takes them. A single ChangeJournal is created first and
 * its pointer is given to the packet-filter manager and the proxy manager, so it must outlive
 * both. File locations come from plat::Paths and Theme, the idle delay can be overridden from the
 * environment, and termination is a SIGTERM the process sends to itself.
 */
#include "standard_dependencies.h"

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "plat/code_signature.h"
#include "plat/paths.h"
#include "plat/run_loop.h"
#include "plat/setup_applier.h"
#include "velt/ChangeJournal.h"
#include "velt/DSCL.h"
#include "velt/Logger.h"
#include "velt/RoutingSocket.h"
#include "velt/SCDynamicStore.h"
#include "velt/Theme.h"
#include "velt/user_directory.h"
#include "veltd/DatagramPluginServer.h"
#include "veltd/PfManagerImpl.h"
#include "veltd/PfctlTask.h"
#include "veltd/SCProxyManager.h"
#include "veltd/StandardCollaborators.h"

namespace velt {

namespace {
constexpr const char* kProxyUser = "veltproxy";
}  // namespace

VeltD::Dependencies standardDependencies() {
    VeltD::Dependencies deps;
    Logger& logger = Logger::veltD();
    deps.logger = &logger;
    deps.loop = &plat::RunLoop::main();
    deps.journal = std::make_unique<ChangeJournal>(ChangeJournal::defaultFolder(), "veltd", logger);
    deps.dynamicStore = std::make_unique<SCDynamicStore>("VeltD");
    auto pfManager = std::make_unique<PfManagerImpl>(makePfctlTaskRunner(), logger, deps.loop);
    // The journal is set while the pointer still has its concrete PfManagerImpl type; after the
    // move into deps it is null.
    pfManager->setJournal(deps.journal.get());
    deps.pfManager = std::move(pfManager);
    deps.pluginServer = std::make_unique<DatagramPluginServer>(DatagramPluginServer::Options{});
    SCProxyManager::Options proxyOptions;
    proxyOptions.journal = deps.journal.get();
    deps.proxyManager = std::make_unique<SCProxyManager>(std::move(proxyOptions));
    // Each call builds a fresh directory and DSCL; the logger captured is the process-wide veltD
    // logger.
    deps.ensureProxyUser = [&logger] {
        SystemUserDirectory directory;
        DSCL(directory, DSCL::systemRunner(logger), logger).ensureUser(kProxyUser, kProxyUser);
    };
    deps.routingSocket = &RoutingSocket::sharedSocket();
    DiagnosticsSources diagnostics = DiagnosticsSources::standard();
    diagnostics.tools.pfctl = pfctlToolPath();
    deps.diagnostics = makeSystemDiagnostics(std::move(diagnostics), deps.loop);
    deps.anchorService = makeServiceAnchorService();
    deps.launcher.pidFile = plat::Paths::system(Theme::openvpnPIDFile());
    // Lies in the root-only folder that main prepares before this runs.
    deps.launcher.verifiedPluginPath = plat::Paths::daemonTemporary() + "/veltvpn.so";
    // Verifications of the bundle's OpenVPN and plug-in hold for veltd's lifetime while neither
    // file nor its signature changes.
    deps.launcher.signatures.verifiedCodes = std::make_shared<plat::VerifiedCodeCache>();
    // Shared pointers let each launcher made from these settings reuse one cache and one
    // installed-plug-in record.
    deps.launcher.installedPlugin = std::make_shared<velt::OpenVPN::InstalledPlugin>();
    deps.launcher.logger = &logger;
    deps.anchorCacheFolder = plat::Paths::map("/Library/Application Support/Velt/a");
    deps.configFolder = plat::Paths::daemonTemporary();
    deps.openvpnLogPath = plat::Paths::system(Theme::veltLogPath());
    deps.applierStateFile = plat::SetupApplier::defaultStateFile();
    // "2.5" is fully parsed into 2.5 seconds; "10s" or "" fails the end check and leaves the
    // default idleDelay.
    if (const char* idle = std::getenv("VELT_VELTD_IDLE_SECONDS"); idle != nullptr) {
        char* end = nullptr;
        const double seconds = std::strtod(idle, &end);
        if (end != idle && *end == '\0' && std::isfinite(seconds) && seconds >= 0 &&
            seconds <= 86400) {
            deps.idleDelay = plat::seconds(seconds);
        } else {
            logger.warning("VELT_VELTD_IDLE_SECONDS is not a number of seconds; using {}",
                           VeltD::kIdleExitSeconds);
        }
    }
    // veltd then ends through the same signalfd path that main sets up for an external SIGTERM.
    deps.terminateAction = [] { ::kill(::getpid(), SIGTERM); };
    return deps;
}

}  // namespace velt
