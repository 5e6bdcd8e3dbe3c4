#include "uitest/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

extern char** environ;

namespace uitest {

namespace {
constexpr auto kStartLimit = std::chrono::seconds(15);
}  // namespace

Xvfb::Xvfb(const std::string& screen) {
    int pipe[2] = {-1, -1};
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server writes its display number to descriptor 3 once it accepts clients.
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // -noreset: by default the server starts over whenever its last client leaves (between two
    // tests); a client connecting meanwhile waits for the whole restart, which under load ran
    // past a test program's time limit.
    std::vector<std::string> argv = {
        "/usr/bin/setpriv", "--pdeathsig", "KILL", "/usr/bin/Xvfb", "-displayfd", "3",
        "-noreset",         "-nolisten",   "tcp",  "-screen",       "0",          screen};
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{pipe[0], POLLIN, 0};
        if (::poll(&fd, 1, 200) <= 0) {
            continue;
        }
        char buffer[16];
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        number.append(buffer, static_cast<std::size_t>(n));
        if (number.find('\n') != std::string::npos) {
            number.resize(number.find('\n'));
            display_ = ":" + number;
            break;
        }
    }
    ::close(pipe[0]);
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

}  // namespace uitest
