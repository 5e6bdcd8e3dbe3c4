/*
 * Gives Linux process helpers. A process is identified by its pid plus its start time from /proc,
 * so that a reused pid is not taken for the old process. Other helpers set the process's
 * dumpability, trim its heap, and turn stop signals into bytes on a pipe that an event loop can
 * poll.
 */
#include "plat/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace plat {

std::optional<std::uint64_t> processStartTime(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) {
        // With no readable stat file, a process that kill(pid, 0) still reaches, or that exists
        // under another user (EPERM), counts as alive with an unknown start, answered as 0.
        if (kill(pid, 0) == 0 || errno == EPERM)
            return 0;
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto paren = text.rfind(')');
    if (paren == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(paren + 1));
    std::string field;
    // A zombie has ended; only its parent has not collected it yet.
    if (std::string state; fields >> state && (state == "Z" || state == "X"))
        return std::nullopt;
    fields.seekg(0);
    // After ")" come fields 3 (state) onwards; field 22 is the 20th of them.
    for (int i = 3; i <= 22; ++i) {
        if (!(fields >> field))
            return 0;
    }
    try {
        // Field 22 is the start time in clock ticks since boot.
        return std::stoull(field);
    } catch (...) {
        return 0;
    }
}

bool processAlive(pid_t pid, std::uint64_t startTime) {
    auto start = processStartTime(pid);
    if (!start)
        return false;
    // A 0 on either side means the start is unknown and counts as alive.
    return *start == 0 || startTime == 0 || *start == startTime;
}

bool makeNonDumpable() {
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

void releaseFreeHeapMemory() {
    ::malloc_trim(0);
}

namespace {

// Written only by the handler; made once, before any handler is installed.
int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
    const int saved = errno;
    const char byte = 0;
    (void)!::write(stopPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

int stopSignalDescriptor(std::initializer_list<int> signals) {
    // The static's initialization makes the pipe once per process. Later calls only install the
    // handler for more signals and return the same read end.
    static const bool made = ::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) == 0;
    if (!made) {
        return -1;
    }
    struct sigaction action {};
    action.sa_handler = &onStopSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : signals) {
        ::sigaction(signal, &action, nullptr);
    }
    return stopPipe[0];
}

}  // namespace plat
