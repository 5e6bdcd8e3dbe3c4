/*
 * Starts a private dbus-daemon for one test. spawnQuiet launches a program with a fixed
 * environment and silenced output; the constructor writes the bus configuration into its temporary
 * folder, starts the daemon through setpriv, and waits until the socket takes connections. pid_ is
 * set only then, so ready() means listening, and the destructor stops with SIGTERM and reaps only
 * such a daemon.
 */
#include "testsupport/private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "testsupport/wait.h"

namespace testsupport {

// posix_spawn does no PATH lookup, so args[0] is used as given; envp replaces the whole
// environment.
pid_t spawnQuiet(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& stdinPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Both arrays point into the caller's strings, which outlive the call, and end with the null
    // entry posix_spawn needs.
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
    // posix_spawn returns an error number rather than setting errno; any failure gives -1.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

namespace {

// Probes the socket by connecting and closing at once; a path too long for sun_path counts as not
// accepting.
bool accepts(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    // Copies the terminating zero as well (size + 1), which the length check leaves room for.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

// The folder mode follows `everyUser`: 0755 lets other users reach the bus socket inside it.
PrivateBus::PrivateBus(bool everyUser) : folder_("quillon-bus", everyUser ? 0755 : 0700) {
    address_ = "unix:path=" + folder_.path() + "/bus";
    // No service folders: nothing is started by activation.
    std::ofstream(folder_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << address_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/>"
        << (everyUser ? "<allow user=\"*\"/>" : "") << "</policy></busconfig>\n";
    // setpriv --pdeathsig KILL has the kernel kill the daemon when this process dies; --nofork
    // keeps the daemon in the spawned process, so pid is the one to signal and wait for.
    const pid_t pid =
        spawnQuiet({"/usr/bin/setpriv", "--pdeathsig", "KILL", "/usr/bin/dbus-daemon",
                    "--config-file=" + (folder_ / "bus.conf"), "--nofork", "--nopidfile"},
                   {"PATH=/usr/bin:/bin"});
    // On any failure pid_ stays -1: ready() is false and the destructor does nothing.
    if (pid < 0) {
        return;
    }
    // Ready once it accepts connections: the socket file appears before the daemon listens.
    if (!waitFor([&] { return accepts(folder_ / "bus"); }, std::chrono::seconds(10),
                 std::chrono::milliseconds(5))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return;
    }
    pid_ = pid;
}

PrivateBus::~PrivateBus() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

}  // namespace testsupport
