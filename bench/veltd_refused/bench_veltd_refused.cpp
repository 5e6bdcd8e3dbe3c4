// veltd's worst call latency for a served client while an unprivileged peer hammers its socket
// with connections that veltd refuses (goal: under 50 ms), beside the same calls made while nobody
// hammers, in the same run.
//
// veltd runs as installed: the bundle's signed copy, socket-activated with its socket mode 0666
// and its root prefix in a temporary tree. The served client is root; the hammer is several
// processes of uid 65534 (not the user of an active session) that connect again as soon as veltd
// has closed their last connection. Each round makes the same waiting calls (stopAllowingTrafficTo
// with an empty list, which veltd answers at once without running a tool or changing anything, so
// the figure is the wait for veltd's loop, not the call's own work), a few milliseconds apart as an
// application makes them, with nobody hammering and under the hammer, which phase comes first
// alternating between rounds. Exits non-zero when the goal is missed. Needs root; says so and exits
// 0 otherwise. Everything it starts or makes is removed at the end.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/spread.h"
#include "plat/rpc.h"
#include "plat/task.h"
#include "velt/VeltDaemonProtocol.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kGoalMs = 50.0;
constexpr int kRounds = 3;
constexpr int kCallsPerPhase = 400;
constexpr auto kCallSpacing = 2ms;
constexpr int kHammers = 4;
constexpr uid_t kOutsider = 65534;

// One connection of an outsider: connect, then wait for veltd to close it. False when it could
// not connect.
bool knock(const sockaddr_un& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    char byte;
    if (::poll(&p, 1, 2000) > 0) {
        (void)::recv(fd, &byte, 1, 0);
    }
    ::close(fd);
    return true;
}

// A hammering process as uid 65534: knocks until the parent closes its end of `stop`, then
// writes how many connections it made to `counts` and exits.
pid_t startHammer(const sockaddr_un& address, const int stop[2], const int counts[2]) {
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(stop[1]);
    ::close(counts[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOutsider, kOutsider, kOutsider) != 0 ||
        ::setresuid(kOutsider, kOutsider, kOutsider) != 0) {
        ::_exit(2);
    }
    long made = 0;
    for (;;) {
        pollfd p{stop[0], POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
            break;  // the parent's end closed
        }
        made += knock(address) ? 1 : 0;
    }
    (void)!::write(counts[1], &made, sizeof made);
    ::_exit(0);
}

struct Phase {
    bench::Spread latencies;
    std::string answer;  // kNoError when every call answered so, else the first other answer
    double refusedPerSecond = 0;
};

// veltd's answer to an empty list: nothing to remove, no error.
constexpr const char* kNoError = "no error";

std::string answerOf(const std::optional<plat::Error>& error) {
    if (error) {
        return error->domain() + " " + std::to_string(error->code()) + ": " +
               error->localizedDescription();
    }
    return kNoError;
}

Phase measure(velt::protocol::VeltDaemonProxy& veltd, const sockaddr_un& address, bool hammered) {
    int stop[2], counts[2];
    if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(counts, O_CLOEXEC) != 0) {
        std::exit(1);
    }
    std::vector<pid_t> hammers;
    if (hammered) {
        for (int i = 0; i < kHammers; ++i) {
            hammers.push_back(startHammer(address, stop, counts));
        }
        std::this_thread::sleep_for(200ms);  // under way before the first call
    }
    Phase phase;
    std::vector<double> ms;
    const auto started = Clock::now();
    for (int i = 0; i < kCallsPerPhase; ++i) {
        const auto before = Clock::now();
        const auto error = veltd.stopAllowingTrafficTo({});
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
        // A call that failed (a time-out, a closed link) would count as a quick one: every answer
        // is checked, not only the first.
        if (i == 0 || (phase.answer == kNoError && error)) {
            phase.answer = answerOf(error);
        }
        std::this_thread::sleep_for(kCallSpacing);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ::close(stop[1]);
    ::close(counts[1]);
    long refused = 0;
    for (pid_t pid : hammers) {
        long made = 0;
        if (::read(counts[0], &made, sizeof made) == sizeof made) {
            refused += made;
        }
        ::waitpid(pid, nullptr, 0);
    }
    ::close(stop[0]);
    ::close(counts[0]);
    phase.latencies = bench::spreadOf(std::move(ms));
    phase.refusedPerSecond = refused / seconds;
    return phase;
}

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string slurpLogs(const std::string& root) {
    std::string text;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->path().filename() == "veltd.log") {
            std::ifstream in(it->path());
            text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return text;
}

}  // namespace

int main() {
    const std::string veltdPath =
        std::string(QUILLON_BINARY_DIR) + "/Quillon.app/Contents/Library/LaunchServices/veltd";
    if (::geteuid() != 0) {
        std::printf("bench_veltd_refused: skipped (needs root to run veltd)\n");
        return 0;
    }
    if (!std::filesystem::exists(veltdPath)) {
        std::fprintf(stderr, "bench_veltd_refused: %s is missing (build quillon_bundle)\n",
                     veltdPath.c_str());
        return 1;
    }
    char pattern[] = "/tmp/quillon-bench-refused-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const std::string root = pattern;
    struct RemoveRoot {
        std::string path;
        ~RemoveRoot() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } removeRoot{root};
    for (const char* folder : {"/var/run", "/var/log", "/var/lib/Velt", "/run", "/etc"}) {
        std::filesystem::create_directories(root + folder);
    }
    // The outsiders reach the socket as on an installed system.
    for (const char* folder : {"", "/var", "/var/run"}) {
        ::chmod((root + folder).c_str(), 0755);
    }

    const std::string socketPath = root + "/var/run/com.orvale.velt.veltd.socket";
    plat::Task daemon("/usr/bin/systemd-socket-activate",
                      {"--fdname=MasterSocket", "-l", socketPath, "--setenv=VELT_ROOT=" + root,
                       "--setenv=VELT_VELTD_IDLE_SECONDS=120", veltdPath});
    daemon.setStandardOutput(plat::Task::Stream::Null);
    daemon.setStandardError(plat::Task::Stream::Null);
    struct StopDaemon {
        plat::Task& task;
        ~StopDaemon() {
            if (task.isRunning()) {
                ::kill(task.processIdentifier(), SIGTERM);
                task.waitUntilExit();
            }
        }
    } stopDaemon{daemon};
    if (!daemon.launch() || !waitUntil([&] { return std::filesystem::exists(socketPath); }, 10s)) {
        std::fprintf(stderr, "bench_veltd_refused: veltd's socket did not appear\n");
        return 1;
    }
    ::chmod(socketPath.c_str(), 0666);  // as the socket unit's SocketMode

    auto connection = plat::rpc::Connection::connect(socketPath);
    if (!connection) {
        std::fprintf(stderr, "bench_veltd_refused: cannot connect to veltd\n");
        return 1;
    }
    velt::protocol::VeltDaemonProxy veltd(connection, std::chrono::seconds(10));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    measure(veltd, address, false);  // warm-up: veltd started, pages touched

    std::vector<Phase> quiet, hammered;
    for (int round = 0; round < kRounds; ++round) {
        // Odd rounds measure under the hammer first, so neither phase always follows the other.
        if (round % 2 == 0) {
            quiet.push_back(measure(veltd, address, false));
            hammered.push_back(measure(veltd, address, true));
        } else {
            hammered.push_back(measure(veltd, address, true));
            quiet.push_back(measure(veltd, address, false));
        }
        if (quiet.back().answer != kNoError || hammered.back().answer != kNoError) {
            std::fprintf(stderr,
                         "bench_veltd_refused: a call was not answered as expected (%s): "
                         "quiet \"%s\", hammered \"%s\"\n",
                         kNoError, quiet.back().answer.c_str(), hammered.back().answer.c_str());
            return 1;
        }
    }
    const std::string log = slurpLogs(root);
    if (log.find("Refused a client connection from uid 65534") == std::string::npos) {
        std::fprintf(stderr, "bench_veltd_refused: veltd refused nobody: the hammer did not run\n");
        return 1;
    }

    std::printf("every call of both phases answered the same: %s\n", kNoError);
    std::printf("%-44s %8s %8s %8s %8s %12s\n", "waiting call latency, ms (per round)", "median",
                "min", "p99", "max", "refused/s");
    double worst = 0, worstQuiet = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto& q = quiet[round].latencies;
        const auto& h = hammered[round].latencies;
        std::printf("round %d: %-35s %8.2f %8.2f %8.2f %8.2f %12s\n", round + 1, "nobody hammering",
                    q.median, q.min, q.p99, q.max, "-");
        std::printf("round %d: %-35s %8.2f %8.2f %8.2f %8.2f %12.0f\n", round + 1,
                    "uid 65534 hammering (refused)", h.median, h.min, h.p99, h.max,
                    hammered[round].refusedPerSecond);
        worst = std::max(worst, h.max);
        worstQuiet = std::max(worstQuiet, q.max);
    }
    std::printf("worst call: %.2f ms hammered beside %.2f ms quiet (ratio %.2f)\n", worst,
                worstQuiet, worstQuiet > 0 ? worst / worstQuiet : 0.0);
    std::printf("worst call while hammered: %.2f ms; goal: under %.0f ms -> %s\n", worst, kGoalMs,
                worst < kGoalMs ? "met" : "NOT met");
    return worst < kGoalMs ? 0 : 1;
}
