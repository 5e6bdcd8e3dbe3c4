/*
 * Runs gnome-keyring-daemon on a PrivateBus, with HOME and XDG folders inside one temporary folder
 * and its password fed on stdin. The constructor points DBUS_SESSION_BUS_ADDRESS at the private
 * bus before the first start, and the destructor puts back the earlier value. startDaemon waits
 * until a Secret Service search answers; killDaemon followed by shared() crashes the daemon and
 * has it started again on the same files.
 */
#include "testsupport/private_keyring.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "plat/keychain.h"
#include "testsupport/wait.h"

namespace testsupport {

namespace {

constexpr const char* kTestPassword = "quillon-test-keyring";

// Signals and reaps the process, then marks it gone with -1; with pid already -1 it does nothing,
// so a second call is a no-op.
void stop(pid_t& pid, int signal) {
    if (pid > 0) {
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
}

}  // namespace

PrivateKeyring& PrivateKeyring::shared() {
    static PrivateKeyring keyring;
    // Restarts only a keyring that was once ready and whose daemon was since killed; one that
    // never became ready is returned as it is, without a retry.
    if (keyring.ready_ && keyring.keyringPid_ < 0) {
        keyring.ready_ = keyring.startDaemon();
    }
    return keyring;
}

bool PrivateKeyring::wipe() {
    auto store = plat::keychain::makeSecretServiceStore();
    // errSecItemNotFound, meaning nothing was there to delete, counts as a successful wipe too.
    const auto status = store->clear({});
    return status == plat::keychain::errSecSuccess || status == plat::keychain::errSecItemNotFound;
}

PrivateKeyring::PrivateKeyring() : folder_("quillon-keyring") {
    for (const char* sub : {"/home", "/run", "/data", "/config", "/cache"}) {
        ::mkdir((folder_.path() + sub).c_str(), 0700);
    }
    // Handed to the daemon as its stdin, where --unlock reads the password from.
    std::ofstream(folder_ / "password") << kTestPassword;
    // Without a bus the environment is left as it was and ready_ stays false.
    if (!bus_.ready()) {
        return;
    }
    // Saved before overwriting, so the destructor can restore it, or unset the variable when none
    // was set.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        previousAddress_ = old;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    ready_ = startDaemon();
}

PrivateKeyring::~PrivateKeyring() {
    stop(keyringPid_, SIGTERM);
    if (previousAddress_) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

void PrivateKeyring::killDaemon() {
    stop(keyringPid_, SIGKILL);
}

bool PrivateKeyring::startDaemon() {
    if (keyringPid_ > 0) {
        return true;  // running: a second daemon would only fight it for the name
    }
    const std::string& root = folder_.path();
    // The environment is given in full, so the daemon sees only the private bus and the temporary
    // folders.
    keyringPid_ =
        spawnQuiet({"/usr/bin/setpriv", "--pdeathsig", "KILL", "/usr/bin/gnome-keyring-daemon",
                    "--foreground", "--unlock", "--components=secrets"},
                   {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
                    "HOME=" + root + "/home", "XDG_RUNTIME_DIR=" + root + "/run",
                    "XDG_DATA_HOME=" + root + "/data", "XDG_CONFIG_HOME=" + root + "/config",
                    "XDG_CACHE_HOME=" + root + "/cache"},
                   folder_ / "password");
    // keyringPid_ is -1 after a failed spawn, so a later startDaemon tries again.
    if (keyringPid_ < 0) {
        return false;
    }
    // Ready once a search of the default collection answers.
    auto store = plat::keychain::makeSecretServiceStore();
    // Any errSecSuccess answer, with or without items found, shows the service is up; the wait
    // allows 15 s.
    return waitFor(
        [&] {
            std::vector<plat::keychain::SecretStore::Stored> found;
            return store->search({{"class", "probe"}}, &found) == plat::keychain::errSecSuccess;
        },
        std::chrono::seconds(15), std::chrono::milliseconds(20));
}

}  // namespace testsupport
