// veltproxyd: the local blocking HTTP proxy. Started as root by socket activation on
// 127.0.0.1:63074 ("HTTPProxy"); makes sure its system user exists, gives up root for that
// user's ids for good, serves, and exits when idle.

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "plat/bundle.h"
#include "plat/process.h"
#include "plat/run_loop.h"
#include "velt/DSCL.h"
#include "velt/Logger.h"
#include "velt/Theme.h"
#include "velt/user_directory.h"
#include "veltproxyd/VeltProxyD.h"

namespace {

constexpr const char* kProxyUser = "veltproxy";
constexpr const char* kProxyGroup = "veltproxy";

// Makes sure the system user exists. Checking the directory tool's signature before each run
// brings most of the crypto library into memory; done in a short-lived child, none of that stays
// resident in the serving process. Done here when no child can be made.
void ensureProxyUser(velt::DSCL& dscl, velt::Logger& log) {
    pid_t child = ::fork();
    if (child == 0) {
        dscl.ensureUser(kProxyUser, kProxyGroup);
        ::_exit(EXIT_SUCCESS);
    }
    if (child < 0) {
        dscl.ensureUser(kProxyUser, kProxyGroup);
        return;
    }
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    // A user that is still missing is reported when the ids are switched; this says why.
    if (waited != child || !WIFEXITED(status))
        log.error("veltproxyd: making the user {} did not finish", kProxyUser);
}

}  // namespace

int main() {
    plat::RunLoop& loop = plat::RunLoop::main();
    plat::Bundle::setMain({velt::Theme::veltProxyBundleID(), "", "", "veltproxyd"});
    // The log file is opened now, as root: the folder is not writable after the switch.
    velt::Logger& log = velt::Logger::veltProxyD();

    // SIGTERM wakes the loop at once.
    const int terminationFd = plat::stopSignalDescriptor({SIGTERM});
    if (terminationFd < 0) {
        log.error("veltproxyd: cannot create the termination pipe");
        return EXIT_FAILURE;
    }

    velt::SystemUserDirectory directory;
    velt::DSCL dscl(directory, velt::DSCL::systemRunner(log), log);
    ensureProxyUser(dscl, log);

    // Nothing needs root from here on: the log is open and the user exists.
    velt::SystemProcessCredentials credentials;
    if (auto error = velt::dropRootIDs(kProxyUser, kProxyGroup, directory, credentials)) {
        // Never serve local HTTP input as root.
        log.error("veltproxyd: cannot run as {}: {}", kProxyUser, error->localizedDescription());
        return EXIT_FAILURE;
    }

    bool quit = false;
    std::shared_ptr<plat::Signal> terminationSource = loop.addSignal(
        [&] {
            quit = true;
            loop.stop();
        },
        plat::kCommonRunLoopModes);
    auto signalPipe = loop.addFd(
        terminationFd, plat::kReadable,
        [&](std::uint32_t) {
            char buffer[16];
            while (::read(terminationFd, buffer, sizeof buffer) > 0) {
            }
            terminationSource->signal();
        },
        plat::kCommonRunLoopModes);

    {
        velt::VeltProxyD daemon(loop, log);
        daemon.setTerminationSource(terminationSource);
        while (!quit) {
            auto result = loop.run(plat::kDefaultRunLoopMode);
            if (result == plat::RunLoop::RunResult::Finished)
                break;
        }
    }
    return EXIT_SUCCESS;
}
