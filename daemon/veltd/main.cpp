// veltd: the privileged daemon. Started as root by systemd when a client connects to its socket
// ("MasterSocket"); serves the application until terminated (SIGTERM, `terminate`, or the idle
// delay after the last client left), cleans up and exits 0.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "plat/active_sessions.h"
#include "plat/bundle.h"
#include "plat/launchd.h"
#include "plat/paths.h"
#include "plat/run_loop.h"
#include "plat/value.h"
#include "standard_dependencies.h"
#include "velt/Logger.h"
#include "veltd/ClientCheck.h"
#include "veltd/VeltD.h"

namespace {

// veltd's temporary folder holds the OpenVPN configuration (with the private key) and the
// verified plug-in: root only.
bool prepareTemporaryFolder(velt::Logger& logger) {
    const std::string folder = plat::Paths::daemonTemporary();
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        const auto slash = folder.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            plat::Paths::createDirectories(folder.substr(0, slash));
        }
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            logger.error("Cannot create {}: {}", folder, std::strerror(errno));
            return false;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        logger.error("{} is not a folder", folder);
        return false;
    }
    if (::chown(folder.c_str(), 0, 0) != 0 || ::chmod(folder.c_str(), 0700) != 0) {
        logger.error("Cannot make {} root-only: {}", folder, std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int main() {
    plat::Bundle::setMain({"com.orvale.velt.veltd", "1.0.0", "1", "veltd"});

    // The termination signal only wakes the loop: SIGTERM is blocked before any thread starts and
    // read from a signalfd on the main loop, so the clean-up runs on the main thread.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigprocmask(SIG_BLOCK, &termination, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int signalFd = ::signalfd(-1, &termination, SFD_CLOEXEC | SFD_NONBLOCK);

    // Check in before anything else reads the environment or starts a thread.
    const auto checkIn = plat::launchd::checkIn();

    plat::RunLoop& loop = plat::RunLoop::main();
    velt::Logger& logger = velt::Logger::veltD();
    prepareTemporaryFolder(logger);

    auto veltd = velt::VeltD::create(velt::standardDependencies());
    velt::ClientCheck::Options checkOptions;
    checkOptions.sessions = plat::makeLogindActiveSessions();
    checkOptions.verifierPath = velt::ClientCheck::standardVerifierPath();
    checkOptions.requirement = velt::ClientCheck::agentRequirement();
    checkOptions.logger = &logger;
    checkOptions.loop = &loop;
    checkOptions.verifiedCachePath = velt::ClientCheck::standardVerifiedCachePath();
    auto clientCheck = velt::ClientCheck::create(std::move(checkOptions));

    // Vend one listener per "MasterSocket" descriptor; no answer means nothing is vended.
    if (checkIn) {
        if (const auto* sockets = checkIn->find(plat::launchd::kSocketsKey)) {
            if (const auto* master = sockets->find("MasterSocket"); master && master->asArray()) {
                for (const auto& fd : *master->asArray()) {
                    if (const auto* n = fd.asInt(); n != nullptr && *n >= 0) {
                        veltd->vendOnSocket(static_cast<int>(*n), clientCheck->gate());
                    }
                }
            }
        }
    }

    bool quit = false;
    auto terminationSource = loop.addSignal(
        [&] {
            quit = true;
            loop.stop();
        },
        plat::kCommonRunLoopModes);
    std::unique_ptr<plat::FdSource> signalSource;
    if (signalFd >= 0) {
        signalSource = loop.addFd(
            signalFd, plat::kReadable,
            [&](std::uint32_t) {
                signalfd_siginfo info{};
                while (::read(signalFd, &info, sizeof info) == sizeof info) {
                }
                terminationSource->signal();
            },
            plat::kCommonRunLoopModes);
    } else {
        logger.error("signalfd: {}", std::strerror(errno));
    }

    while (!quit) {
        const auto result = loop.run(plat::kDefaultRunLoopMode);
        if (result == plat::RunLoop::RunResult::Finished) {
            break;
        }
    }

    veltd->cleanUpForTermination();
    logger.notice("veltd finished");
    return 0;
}
