// veltd's resident memory while idle (goal: under 8 MiB), beside an idle baseline process measured
// the same way in the same run.
//
// veltd runs as it does in production: the bundle's signed copy, socket-activated by
// systemd-socket-activate, with its root prefix in a temporary tree and inside a network namespace
// of its own (so its packet-filter set-up touches nothing outside). A client connects and sends
// what the application sends when its link is made, then stays connected and quiet; after a
// settle time the resident set (VmRSS) and its peak (VmHWM) are read from /proc. Needs root; says
// so and exits 0 otherwise. Everything it starts or makes is removed at the end.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plat/rpc.h"
#include "plat/run_loop.h"
#include "veltd/VeltDaemonProtocol.h"

namespace {

using namespace std::chrono_literals;

constexpr double kGoalMiB = 8.0;

// A spawned process (argv, no shell), output to `log`; ended and reaped on destruction.
class Child {
  public:
    Child(std::vector<std::string> argv, const std::string& log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 250; ++i) {  // 5 s
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

int run(std::vector<std::string> argv) {
    const std::string log = "/dev/null";
    Child child(std::move(argv), log);
    int status = 0;
    if (child.pid() <= 0 || ::waitpid(child.pid(), &status, 0) != child.pid()) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A field in KiB of /proc/<pid>/<file> ("status" or "smaps_rollup").
std::optional<long> procKiB(pid_t pid, const std::string& file, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return std::nullopt;
}

// The executable a pid runs now ("/proc/<pid>/exe").
std::string exeOf(pid_t pid) {
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored).string();
}

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

struct Cleanup {
    std::string root;
    std::string netns;
    ~Cleanup() {
        if (!netns.empty()) {
            run({"ip", "netns", "delete", netns});
        }
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

}  // namespace

int main() {
    const std::string veltd =
        std::string(QUILLON_BINARY_DIR) + "/Quillon.app/Contents/Library/LaunchServices/veltd";
    if (::geteuid() != 0) {
        std::printf("bench_veltd: skipped (needs root to run veltd)\n");
        return 0;
    }
    if (!std::filesystem::exists(veltd)) {
        std::fprintf(stderr, "bench_veltd: %s is missing (build quillon_bundle)\n", veltd.c_str());
        return 1;
    }

    char pattern[] = "/tmp/quillon-bench-veltd-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    Cleanup cleanup{pattern, {}};
    const std::string root = pattern;
    for (const char* folder : {"/var/run", "/var/log", "/var/lib/Velt", "/run", "/etc"}) {
        std::filesystem::create_directories(root + folder);
    }
    const std::string netns = "qln-bench-" + std::to_string(::getpid());
    if (run({"ip", "netns", "add", netns}) != 0) {
        std::fprintf(stderr, "bench_veltd: cannot make a network namespace\n");
        return 1;
    }
    cleanup.netns = netns;
    run({"ip", "-n", netns, "link", "set", "lo", "up"});

    const std::string socket = root + "/var/run/com.orvale.velt.veltd.socket";
    auto daemon = std::make_unique<Child>(
        std::vector<std::string>{
            "ip", "netns", "exec", netns, "systemd-socket-activate", "--fdname=MasterSocket", "-l",
            socket, "--setenv=VELT_ROOT=" + root, "--setenv=VELT_VELTD_IDLE_SECONDS=120", veltd},
        root + "/veltd.out");
    if (daemon->pid() <= 0 || !waitUntil([&] { return std::filesystem::exists(socket); }, 10s)) {
        std::fprintf(stderr, "bench_veltd: veltd's socket did not appear\n");
        return 1;
    }

    auto connection = plat::rpc::Connection::connect(socket);
    if (!connection) {
        std::fprintf(stderr, "bench_veltd: cannot connect to veltd\n");
        return 1;
    }
    connection->schedule(&plat::RunLoop::current());
    auto proxy = connection->rootProxy();
    // The process is veltd once systemd-socket-activate has exec'd it on the first connection.
    if (!proxy || !waitUntil([&] { return exeOf(daemon->pid()) == veltd; }, 10s)) {
        std::fprintf(stderr, "bench_veltd: veltd did not start\n");
        return 1;
    }
    namespace protocol = velt::protocol;
    proxy->send(protocol::daemon::setLoggingUid, {plat::Value(0)});
    proxy->send(protocol::daemon::setAgentBundlePath,
                {plat::Value(std::string(QUILLON_BINARY_DIR) + "/Quillon.app")});

    // Idle: connected, nothing asked. Let start-up allocations settle before reading.
    const auto settle = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < settle) {
        plat::RunLoop::current().runOnce(plat::kDefaultRunLoopMode, 50ms);
    }
    const auto rss = procKiB(daemon->pid(), "status", "VmRSS");
    const auto peak = procKiB(daemon->pid(), "status", "VmHWM");
    // How much of it is the process's own (heap, stacks, written data) rather than shared
    // library pages.
    const auto anonymous = procKiB(daemon->pid(), "smaps_rollup", "Anonymous");
    const auto proportional = procKiB(daemon->pid(), "smaps_rollup", "Pss");

    // Baseline: the smallest idle process there is, measured the same way.
    Child baseline({"sleep", "30"}, "/dev/null");
    // Measured once it sleeps: exec'd and done loading its libraries.
    waitUntil(
        [&] {
            std::ifstream in("/proc/" + std::to_string(baseline.pid()) + "/stat");
            std::string pid, name, state;
            in >> pid >> name >> state;
            return exeOf(baseline.pid()).find("sleep") != std::string::npos && state == "S";
        },
        5s);
    const auto baselineRss = procKiB(baseline.pid(), "status", "VmRSS");

    connection->invalidate();
    connection.reset();
    daemon.reset();

    if (!rss || !baselineRss) {
        std::fprintf(stderr, "bench_veltd: cannot read the resident sets\n");
        return 1;
    }
    const double mib = *rss / 1024.0;
    const double baseMiB = *baselineRss / 1024.0;
    std::printf("%-38s %10s %10s\n", "resident memory while idle", "MiB", "x baseline");
    std::printf("%-38s %10.2f %10.2f\n", "baseline: idle /bin/sleep", baseMiB, 1.0);
    std::printf("%-38s %10.2f %10.2f\n", "veltd, one client connected, idle", mib, mib / baseMiB);
    std::printf("%-38s %10.2f\n", "veltd peak (VmHWM)", peak.value_or(0) / 1024.0);
    std::printf("%-38s %10.2f\n", "veltd proportional share (Pss)",
                proportional.value_or(0) / 1024.0);
    std::printf("%-38s %10.2f\n", "veltd anonymous (its own pages)",
                anonymous.value_or(0) / 1024.0);
    std::printf("goal: resident set under %.0f MiB -> %s\n", kGoalMiB,
                mib < kGoalMiB ? "met" : "NOT met");
    return 0;
}
