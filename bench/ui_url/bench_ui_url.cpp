// bench_ui_url: the wait between a quillon:// link being opened and the running application
// acting on it. The system's side: `Quillon quillon:///preferences/general` started as a second
// process (as the desktop starts it for a link), which hands the URL over on the session bus to
// the running instance, until that instance has asked for the pane (ui-url-host, the
// application's own bus object and URL handling, prints it). The baseline: the start of
// ui-minimal-print, the smallest Qt program (the same Qt modules) that prints the same line,
// until its line arrives. Both are checked to give the same line first; rounds alternate which
// side goes first. Goal: within 2x (median of per-round ratios), printed with the spread of
// both sides. A hand-over that does not arrive, or a second start that does not end with
// status 0, fails the bench.
//
// Runs on a private session bus with private home folders; needs no X server and no root.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "testsupport/private_bus.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace {

constexpr const char* kURL = "quillon:///preferences/general";
constexpr const char* kPane = "General";

struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output, when piped
    int in = -1;   // its standard input, when piped
};

Child spawn(const std::vector<std::string>& argv, bool pipeOut, bool pipeIn) {
    Child child;
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    if ((pipeOut && ::pipe2(out, O_CLOEXEC) != 0) || (pipeIn && ::pipe2(in, O_CLOEXEC) != 0)) {
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipeOut) {
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    }
    if (pipeIn) {
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        child.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pipeOut) {
        ::close(out[1]);
        child.out = out[0];
    }
    if (pipeIn) {
        ::close(in[0]);
        child.in = in[1];
    }
    return child;
}

// The next line on `fd`, waiting at most 10 s; nullopt at its end or on time-out.
std::optional<std::string> readLine(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.size() < 4096) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char c;
        if (::read(fd, &c, 1) != 1) {
            return std::nullopt;
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
    return std::nullopt;
}

int reap(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
    testsupport::TempDir home("bench-ui-url");
    testsupport::PrivateBus bus;
    if (!bus.ready()) {
        std::printf("bench_ui_url: no private session bus\n");
        return 1;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home.path() + "/state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() + "/cache").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");

    Child host = spawn({UI_URL_HOST_PATH}, true, true);
    if (host.pid < 0 || readLine(host.out) != "ready") {
        std::printf("bench_ui_url: the running instance did not start\n");
        return 1;
    }

    bool missed = false;
    pid_t pending = -1;
    int pendingOut = -1;
    std::string systemLine;
    std::string baselineLine;
    const auto system = [&] {
        const Child second = spawn({QUILLON_APP_PATH, kURL}, false, false);
        pending = second.pid;
        const auto line = readLine(host.out);
        if (!line) {
            missed = true;
        }
        systemLine = line.value_or("");
    };
    const auto baseline = [&] {
        const Child minimal = spawn({UI_MINIMAL_PRINT_PATH, kPane}, true, false);
        pending = minimal.pid;
        pendingOut = minimal.out;
        baselineLine = readLine(minimal.out).value_or("");
    };
    const auto untimed = [&] {
        if (pending > 0 && reap(pending) != 0) {
            missed = true;
        }
        pending = -1;
        if (pendingOut >= 0) {
            ::close(pendingOut);
            pendingOut = -1;
        }
    };

    // The same output from both sides before anything is timed.
    system();
    untimed();
    baseline();
    untimed();
    if (missed || systemLine != kPane || baselineLine != kPane) {
        std::printf("bench_ui_url: the sides differ (system \"%s\", baseline \"%s\")%s\n",
                    systemLine.c_str(), baselineLine.c_str(),
                    missed ? "; a hand-over was missed" : "");
        return 1;
    }

    const double ratio =
        bench::paired("quillon:// URL from a second start to the running instance's pane request",
                      rounds, 1, system, baseline, 2.0, untimed);
    ::close(host.in);
    reap(host.pid);
    if (missed || systemLine != kPane) {
        std::printf("bench_ui_url: a hand-over was missed\n");
        return 1;
    }
    return ratio <= 2.0 ? 0 : 1;
}
