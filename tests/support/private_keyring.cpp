#include "testsupport/private_keyring.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "plat/keychain.h"
#include "testsupport/wait.h"

extern char** environ;

namespace testsupport {

namespace {

constexpr const char* kTestPassword = "quillon-test-keyring";

// Starts `argv` with the environment `env` and stdin from `stdinPath` (or /dev/null), output to
// /dev/null. -1 on failure.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& stdinPath = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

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
    if (keyring.ready_ && keyring.keyringPid_ < 0) {
        keyring.ready_ = keyring.startDaemon();
    }
    return keyring;
}

bool PrivateKeyring::wipe() {
    auto store = plat::keychain::makeSecretServiceStore();
    const auto status = store->clear({});
    return status == plat::keychain::errSecSuccess || status == plat::keychain::errSecItemNotFound;
}

PrivateKeyring::PrivateKeyring() : folder_("quillon-keyring") {
    for (const char* sub : {"/home", "/run", "/data", "/config", "/cache"}) {
        ::mkdir((folder_.path() + sub).c_str(), 0700);
    }
    busAddress_ = "unix:path=" + folder_.path() + "/bus";
    // No service folders: nothing is started by activation, only the daemons started here.
    std::ofstream(folder_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << busAddress_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    std::ofstream(folder_ / "password") << kTestPassword;

    busPid_ = spawn({"/usr/bin/setpriv", "--pdeathsig", "KILL", "/usr/bin/dbus-daemon",
                     "--config-file=" + (folder_ / "bus.conf"), "--nofork", "--nopidfile"},
                    {"PATH=/usr/bin:/bin"});
    if (busPid_ < 0 || !waitFor([&] { return ::access((folder_ / "bus").c_str(), F_OK) == 0; },
                                std::chrono::seconds(10), std::chrono::milliseconds(5))) {
        return;
    }
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        previousAddress_ = old;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
    ready_ = startDaemon();
}

PrivateKeyring::~PrivateKeyring() {
    stop(keyringPid_, SIGTERM);
    stop(busPid_, SIGTERM);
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
    const std::string& root = folder_.path();
    keyringPid_ = spawn(
        {"/usr/bin/setpriv", "--pdeathsig", "KILL", "/usr/bin/gnome-keyring-daemon", "--foreground",
         "--unlock", "--components=secrets"},
        {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + busAddress_, "HOME=" + root + "/home",
         "XDG_RUNTIME_DIR=" + root + "/run", "XDG_DATA_HOME=" + root + "/data",
         "XDG_CONFIG_HOME=" + root + "/config", "XDG_CACHE_HOME=" + root + "/cache"},
        folder_ / "password");
    if (keyringPid_ < 0) {
        return false;
    }
    // Ready once a search of the default collection answers.
    auto store = plat::keychain::makeSecretServiceStore();
    return waitFor(
        [&] {
            std::vector<plat::keychain::SecretStore::Stored> found;
            return store->search({{"class", "probe"}}, &found) == plat::keychain::errSecSuccess;
        },
        std::chrono::seconds(15), std::chrono::milliseconds(20));
}

}  // namespace testsupport
