// velt-demo-stage: the machine around the application for the demo, as a program. It makes the
// end-to-end tunnel setting without its veltd (client and server network namespaces, the network
// state publisher, the DNS servers, a real OpenVPN server with a test CA made now, the anchor
// service), the service emulator seeded for that network, a private session bus with a Secret
// Service (gnome-keyring) and a desktop notification service on it. It plays the service manager
// for the temporary root: once an installer has enabled the helpers' socket units there, it
// starts veltd and veltproxyd from them in the client namespace. Every notice the application
// shows is printed as it arrives.
//
//   velt-demo-stage <env-file>
//
// Writes shell assignments for the application's environment to <env-file> when everything
// runs, then serves until SIGTERM or SIGINT, and takes it all down again.

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <poll.h>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixture/child_process.h"
#include "fixture/notification_service.h"
#include "fixture/service_emulator.h"
#include "plat/process.h"
#include "testsupport/machine_lock.h"
#include "testsupport/private_keyring.h"
#include "velt/DSCL.h"
#include "velt/Logger.h"
#include "velt/user_directory.h"
#include "veltd_session.h"

namespace {

using namespace std::chrono_literals;

// Waits up to `limit` for the stop signal (on `stopSignals`); true when it came.
bool stopRequested(int stopSignals, std::chrono::milliseconds limit) {
    pollfd fd{stopSignals, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(limit.count()));
    return ready > 0;
}

void say(const std::string& text) {
    std::cout << "[stage] " << text << std::endl;
}

std::string quoted(const std::string& value) {
    std::string out = "'";
    for (const char c : value) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// The "veltproxy" user the helpers run with, for the demo's whole life: made now when missing,
// by the same directory tool the helpers run, and removed at the end when made here, each step
// under the machine-wide lock on that user. Test suites of other checkouts hold that lock for
// their whole run; the demo holds it only for these two steps, so a long demo keeps none of them
// waiting (meanwhile they find the user there and leave it).
class DemoProxyUser {
  public:
    DemoProxyUser() {
        testsupport::MachineLock lock(testsupport::kProxyUserLock);
        if (::getpwnam("veltproxy") != nullptr) {
            return;
        }
        velt::SystemUserDirectory directory;
        velt::DSCL dscl(
            directory,
            [](const std::vector<std::string>& arguments) {
                std::vector<std::string> argv = {VELT_DSCL_PATH};
                argv.insert(argv.end(), arguments.begin(), arguments.end());
                return fixture::runCommand(argv, 30s).status;
            },
            velt::Logger::shared());
        dscl.ensureUser("veltproxy", "veltproxy");
        made_ = true;
        if (::getpwnam("veltproxy") == nullptr) {
            e2e::removeProxyUser();
            throw std::runtime_error("the \"veltproxy\" user could not be made");
        }
    }
    ~DemoProxyUser() {
        if (made_) {
            testsupport::MachineLock lock(testsupport::kProxyUserLock);
            e2e::removeProxyUser();
        }
    }
    DemoProxyUser(const DemoProxyUser&) = delete;
    DemoProxyUser& operator=(const DemoProxyUser&) = delete;

  private:
    bool made_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: velt-demo-stage <env-file>\n";
        return 2;
    }
    if (::geteuid() != 0) {
        std::cerr << "velt-demo-stage needs root (network namespaces)\n";
        return 1;
    }
    if (const auto reason = e2e::VeltdSession::unusableReason(); !reason.empty()) {
        std::cerr << "velt-demo-stage: " << reason << "\n";
        return 1;
    }
    const int stopSignals = plat::stopSignalDescriptor({SIGTERM, SIGINT});
    if (stopSignals < 0) {
        return 1;
    }

    try {
        auto& keyring = testsupport::PrivateKeyring::shared();
        if (!keyring.ready() || !keyring.wipe()) {
            throw std::runtime_error("the private Secret Service (gnome-keyring) did not start");
        }
        fixture::NotificationService notifications(keyring.busAddress());
        if (!notifications.ready()) {
            throw std::runtime_error("the notification service did not start");
        }
        say("private session bus " + keyring.busAddress() +
            " with a Secret Service and a notification service");

        // The helpers need the "veltproxy" user: made now when missing, removed again at the
        // end. Test suites running meanwhile share the user under a machine-wide lock.
        say("making the \"veltproxy\" user under the machine-wide lock on it (tests may hold "
            "it)");
        DemoProxyUser proxyUser;
        e2e::SessionOptions options;
        options.helpersFromInstalledUnits = true;
        // No DHCP on the veth link: the stand-in tool would find no packet either.
        options.veltdEnvironment = {"VELT_TOOL_IPCONFIG=/nonexistent/velt-ipconfig"};
        options.idleSeconds = 10;
        e2e::VeltdSession session(options);
        fixture::ServiceEmulator emulator(e2e::serviceSeed(session.pki(), "user@quillon.example",
                                                           "correct horse", "demo-target"));
        say("service emulator at " + emulator.rootURL() +
            " knows user@quillon.example and the network \"End to end\" (Zurich)");

        // The application's own folders, inside the root.
        const std::string home = session.root() + "/home";
        for (const char* folder : {"data", "config", "run"}) {
            std::filesystem::create_directories(home + "/" + folder);
            std::filesystem::permissions(home + "/" + folder, std::filesystem::perms::owner_all);
        }
        fixture::writeFile(argv[1],
                           "QUILLON_STAGE_ROOT=" + quoted(session.root()) + "\n" +
                               "VELT_ROOT=" + quoted(session.root()) + "\n" +
                               "VELT_SERVICE_ROOT=" + quoted(emulator.rootURL()) + "\n" +
                               "VELT_CA_FILE=" + quoted(emulator.caFile()) + "\n" +
                               "DBUS_SESSION_BUS_ADDRESS=" + quoted(keyring.busAddress()) + "\n" +
                               "XDG_DATA_HOME=" + quoted(home + "/data") + "\n" +
                               "XDG_CONFIG_HOME=" + quoted(home + "/config") + "\n" +
                               "XDG_RUNTIME_DIR=" + quoted(home + "/run") + "\n" +
                               "QUILLON_CLIENT_NS=" + quoted(session.namespaces().client()) + "\n" +
                               "QUILLON_SERVER_NS=" + quoted(session.namespaces().server()) + "\n",
                           0644);
        say("ready; helpers start once their socket units are installed and enabled in " +
            session.root());

        bool helpersStarted = false;
        std::size_t noticesShown = 0;
        while (!stopRequested(stopSignals, 200ms)) {
            if (session.installedHelpersEnabled()) {
                const int started = session.startInstalledHelpers();
                if (!helpersStarted) {
                    say("veltd and veltproxyd listen on the sockets of their installed units");
                } else if (started > 0) {
                    say("a helper left (veltd does when idle); its socket listens again");
                }
                helpersStarted = true;
            }
            const auto notices = notifications.notices();
            for (; noticesShown < notices.size(); ++noticesShown) {
                const auto& notice = notices[noticesShown];
                say("desktop notice: \"" + notice.summary + "\"" +
                    (notice.body.empty() ? "" : " - \"" + notice.body + "\""));
            }
        }
        say("taking down veltd, veltproxyd, OpenVPN, the namespaces, the root and the "
            "\"veltproxy\" user when it was made here");
    } catch (const std::exception& e) {
        std::cerr << "velt-demo-stage: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
