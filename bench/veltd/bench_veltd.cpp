// veltd's cold start and its resident memory, as the application meets it: through the bundle's
// signed veltd, socket-activated by systemd-socket-activate, with its root prefix in a temporary
// tree and inside a network namespace of its own (so its packet-filter set-up, through the
// build's velt-pfctl, touches nothing outside), and with the application's client: a program
// signed as the application, run as an ordinary user ("nobody"), which veltd admits only after
// checking its signature. The same figures with a root client (admitted without a check) are
// printed beside them.
//
// Cold start (goal: within 2x the baseline): from the client's connect() to the answer of its
// first waiting call (stopAllowingTrafficTo with an empty list: it runs no tool and changes
// nothing, but like every waiting call the application makes it is answered once the packet
// filter's set-up, begun at start, is over), beside the smallest socket-activated program that
// links veltd's libraries, makes the same set-up and answers that call the same way
// (bench_veltd_minimal). Both must give the client the same reply; rounds alternate between them.
// veltd remembers a verified client across its runs, so the signed client's usual figure is its
// reconnection. Its first connection (an application veltd has not verified yet: the verifier
// program runs) does more work, so its baseline does that work too: the minimal program checking
// the client's signature in process (bench_veltd_checking), which must admit it to give the same
// answer.
//
// Memory (goal: under 8 MiB): VmRSS sampled while the signed client is connected and quiet, idle
// and with a tunnel up (an OpenVPN tunnel brought up through veltd in the end-to-end setting of
// the tunnel bench, the signed client connected beside the application's link); an idle
// /bin/sleep is measured the same way.
//
// veltd admits a non-root client only when it is the user in front of a seat: the bench runs in a
// mount namespace of its own in which logind's seat state says "nobody" is, so the machine's own
// seats stay as they are.
//
// Needs root; says so and exits 0 otherwise. Everything it starts or makes is removed at the end.

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/spread.h"
#include "fixture/child_process.h"
#include "plat/run_loop.h"
#include "tunnel_probe.h"
#include "veltd_session.h"

namespace {

using namespace std::chrono_literals;

constexpr double kMemoryGoalMiB = 8.0;
constexpr double kStartGoalRatio = 2.0;
constexpr int kStartRounds = 10;
using e2e::kUpReport;

const std::string kBuild = QUILLON_BINARY_DIR;
const std::string kVeltd = kBuild + "/Quillon.app/Contents/Library/LaunchServices/veltd";
const std::string kClient = kBuild + "/bench/helpers/bench_veltd_client";
const std::string kMinimal = kBuild + "/bench/helpers/bench_veltd_minimal";
const std::string kChecking = kBuild + "/bench/helpers/bench_veltd_checking";
const std::string kPfctl = QUILLON_PFCTL_BINARY;

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool run(const std::vector<std::string>& argv) {
    fixture::ChildProcess child(argv, "/dev/null");
    return child.waitFor(30s) == 0;
}

// A field in KiB of /proc/<pid>/<file> ("status" or "smaps_rollup").
std::optional<long> procKiB(pid_t pid, const std::string& file, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return std::nullopt;
}

// VmRSS in MiB, sampled ten times over a second.
std::vector<double> sampleRss(pid_t pid) {
    std::vector<double> mib;
    for (int i = 0; i < 10; ++i) {
        if (const auto kib = procKiB(pid, "status", "VmRSS")) {
            mib.push_back(static_cast<double>(*kib) / 1024.0);
        }
        std::this_thread::sleep_for(100ms);
    }
    return mib;
}

// In a private mount namespace: logind's seat folder replaced by one whose seat0 has "nobody"
// (65534) in front. False when that cannot be made.
bool nobodyAtTheSeat() {
    const std::string seats = "/run/systemd/seats";
    // Without logind's folder, a tmpfs over /run/systemd holds the new one (nothing is made on
    // the machine's own /run).
    const std::string mountPoint =
        std::filesystem::is_directory(seats) ? seats : std::string("/run/systemd");
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !std::filesystem::is_directory(mountPoint) ||
        ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
        (mountPoint != seats && ::mkdir(seats.c_str(), 0755) != 0)) {
        return false;
    }
    std::ofstream(seats + "/seat0") << "IS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=65534\n";
    return true;
}

// The client's command line: as root, or as "nobody" (the signed application).
std::vector<std::string> clientCommand(bool asUser, std::vector<std::string> args) {
    std::vector<std::string> argv;
    if (asUser) {
        argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }
    argv.push_back(kClient);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A socket for veltd as installed: folders others may pass through, the socket writable by all.
bool openToUsers(const std::string& root, const std::string& socket) {
    std::error_code ignored;
    for (std::filesystem::path p = std::filesystem::path(socket).parent_path();
         p.string().size() >= root.size(); p = p.parent_path()) {
        std::filesystem::permissions(p, std::filesystem::perms(0755), ignored);
    }
    return ::chmod(socket.c_str(), 0666) == 0;
}

// veltd's own setting: a root tree with a main rule file and the folders it writes, a network
// namespace; both removed at the end.
class Setting {
  public:
    Setting() {
        char pattern[] = "/tmp/quillon-bench-veltd-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("cannot make a temporary folder");
        }
        root_ = pattern;
        for (const char* folder : {"/var/run", "/var/log", "/var/lib/Velt", "/run", "/etc"}) {
            std::filesystem::create_directories(root_ + folder);
        }
        fixture::writeFile(root_ + "/etc/pf.conf", "anchor \"com.apple/*\"\n", 0644);
        netns_ = "qln-bench-" + std::to_string(::getpid());
        if (!run({"ip", "netns", "add", netns_})) {
            netns_.clear();
            throw std::runtime_error("cannot make a network namespace");
        }
        run({"ip", "-n", netns_, "link", "set", "lo", "up"});
    }
    ~Setting() {
        if (!netns_.empty()) {
            run({"ip", "netns", "delete", netns_});
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;

    std::string socket() const { return root_ + "/var/run/com.orvale.velt.veltd.socket"; }

    // `program` socket-activated on the socket, in the namespace, with veltd's settings. The
    // socket is ready (and open to users) when this returns.
    std::unique_ptr<fixture::ChildProcess> activate(const std::string& program) {
        ::unlink(socket().c_str());
        auto daemon = std::make_unique<fixture::ChildProcess>(
            std::vector<std::string>{"ip", "netns", "exec", netns_, "systemd-socket-activate",
                                     "--fdname=MasterSocket", "-l", socket(),
                                     "--setenv=VELT_ROOT=" + root_,
                                     "--setenv=VELT_VELTD_IDLE_SECONDS=120",
                                     "--setenv=VELT_TOOL_PFCTL=" + kPfctl, program},
            root_ + "/daemon.out");
        if (!waitUntil([&] { return std::filesystem::exists(socket()); }, 10s) ||
            !openToUsers(root_, socket())) {
            throw std::runtime_error("the socket of " + program + " did not appear");
        }
        return daemon;
    }
    const std::string& root() const { return root_; }

  private:
    std::string root_;
    std::string netns_;
};

struct FirstAnswer {
    double ms = 0;
    std::string answer;
};

// One cold start of `program`: activation by the client's connect to the answer of its call.
std::optional<FirstAnswer> coldStart(Setting& setting, const std::string& program, bool asUser) {
    auto daemon = setting.activate(program);
    const std::string out = setting.root() + "/client.out";
    ::unlink(out.c_str());
    fixture::ChildProcess client(clientCommand(asUser, {setting.socket(), "first-answer"}), out);
    const auto status = client.waitFor(20s);
    daemon->stop();
    std::istringstream line(fixture::readFile(out));
    FirstAnswer first;
    long long us = 0;
    if (status != 0 || !(line >> us)) {
        std::fprintf(stderr, "bench_veltd: %s gave no answer (client status %d)\n%s\n",
                     program.c_str(), status.value_or(-1),
                     fixture::readFile(setting.root() + "/daemon.out").c_str());
        return std::nullopt;
    }
    std::getline(line >> std::ws, first.answer);
    first.ms = static_cast<double>(us) / 1000.0;
    return first;
}

// Prints a series beside its baseline; clears `allMet` when the goal is not met.
void printStarts(const char* label, const std::vector<double>& system, const char* baselineLabel,
                 const std::vector<double>& baseline, bool& allMet) {
    const auto b = bench::spreadOf(baseline);
    const auto s = bench::spreadOf(system);
    const double ratio = s.median / b.median;
    std::printf("  %s\n", label);
    std::printf("    baseline (%s) ms: %s\n", baselineLabel, bench::describe(b, 2).c_str());
    std::printf("    veltd ms: %s\n", bench::describe(s, 2).c_str());
    const bool met = ratio <= kStartGoalRatio;
    allMet = allMet && met;
    std::printf("    %s: ratio of medians %.2fx (goal: within %.0fx) %s\n", label, ratio,
                kStartGoalRatio, met ? "met" : "NOT met");
}

// Cold starts of veltd and of its baselines, alternating. For the signed client two veltd series:
// its first connection after veltd's remembered verdicts were removed (as after an install, an
// update of the application or a reboot: the verifier runs), beside the minimal program that
// checks the client in process; and a reconnection of the same application to a freshly started
// veltd (the verdict remembered by an earlier veltd), beside the minimal program.
bool coldStarts(Setting& setting, bool asUser, bool& allMet) {
    std::vector<double> first, again, minimal, checking;
    std::string answer;
    const std::string remembered = setting.root() + "/run/veltd/verified-clients";
    auto sameAnswer = [&answer](const std::optional<FirstAnswer>& start, const std::string& who) {
        if (!start) {
            return false;
        }
        if (answer.empty()) {
            answer = start->answer;
        }
        if (start->answer != answer) {
            std::fprintf(stderr, "bench_veltd: different answers:\n  first:  %s\n  %s: %s\n",
                         answer.c_str(), who.c_str(), start->answer.c_str());
            return false;
        }
        return true;
    };
    for (int round = 0; round < kStartRounds; ++round) {
        // Odd rounds run the baseline first, so neither side always meets the machine after
        // the other's exit.
        const bool veltdFirst = round % 2 == 0;
        auto startVeltd = [&] {
            if (asUser) {
                ::unlink(remembered.c_str());
            }
            return coldStart(setting, kVeltd, asUser);
        };
        std::optional<FirstAnswer> v, m;
        if (veltdFirst) {
            v = startVeltd();
            m = coldStart(setting, kMinimal, asUser);
        } else {
            m = coldStart(setting, kMinimal, asUser);
            v = startVeltd();
        }
        if (!sameAnswer(v, "veltd") || !sameAnswer(m, "minimal program")) {
            return false;
        }
        first.push_back(v->ms);
        minimal.push_back(m->ms);
        if (asUser) {
            if (!std::filesystem::exists(remembered)) {
                std::fprintf(stderr, "bench_veltd: veltd did not remember the signed client\n");
                return false;
            }
            std::optional<FirstAnswer> c, r, n;
            if (veltdFirst) {
                r = coldStart(setting, kVeltd, asUser);
                c = coldStart(setting, kChecking, asUser);
                n = coldStart(setting, kMinimal, asUser);
            } else {
                c = coldStart(setting, kChecking, asUser);
                n = coldStart(setting, kMinimal, asUser);
                r = coldStart(setting, kVeltd, asUser);
            }
            if (!sameAnswer(c, "checking program") || !sameAnswer(r, "veltd reconnected") ||
                !sameAnswer(n, "minimal program")) {
                return false;
            }
            checking.push_back(c->ms);
            again.push_back(r->ms);
            minimal.push_back(n->ms);
        }
    }
    std::printf("%s client, %d rounds (every start answered: %s)\n",
                asUser ? "signed non-root" : "root", kStartRounds, answer.c_str());
    if (asUser) {
        printStarts("the application reconnecting (its verdict remembered)", again,
                    "minimal program", minimal, allMet);
        printStarts("its first connection (the verifier runs)", first,
                    "minimal program checking the client in process", checking, allMet);
    } else {
        printStarts("admitted without a check", first, "minimal program", minimal, allMet);
    }
    return true;
}

void printMemory(const char* label, pid_t pid, const std::vector<double>& rss, double baseline,
                 bool& allMet) {
    const auto s = bench::spreadOf(rss);
    const bool met = s.median < kMemoryGoalMiB;
    allMet = allMet && met;
    std::printf(
        "%s\n  VmRSS MiB: %s, %.2fx baseline; peak (VmHWM) %.2f, Pss %.2f, anonymous "
        "%.2f\n  %s: VmRSS median %.2f MiB; goal: under %.0f MiB -> %s\n",
        label, bench::describe(s, 2).c_str(), s.median / baseline,
        procKiB(pid, "status", "VmHWM").value_or(0) / 1024.0,
        procKiB(pid, "smaps_rollup", "Pss").value_or(0) / 1024.0,
        procKiB(pid, "smaps_rollup", "Anonymous").value_or(0) / 1024.0, label, s.median,
        kMemoryGoalMiB, met ? "met" : "NOT met");
}

// Starts the client in "stay" mode on `socket`; nullptr when it did not get ready.
std::unique_ptr<fixture::ChildProcess> stayingClient(const std::string& socket,
                                                     const std::string& out, bool asUser) {
    ::unlink(out.c_str());
    auto client = std::make_unique<fixture::ChildProcess>(
        clientCommand(asUser, {socket, "stay", kBuild + "/Quillon.app"}), out);
    if (!waitUntil([&] { return fixture::readFile(out).find("ready") != std::string::npos; },
                   20s)) {
        std::fprintf(stderr, "bench_veltd: the client did not get ready: %s\n",
                     fixture::readFile(out).c_str());
        return nullptr;
    }
    return client;
}

// veltd idle with one client connected and quiet.
bool idleMemory(Setting& setting, bool asUser, double baseline, bool& allMet) {
    auto daemon = setting.activate(kVeltd);
    auto client = stayingClient(setting.socket(), setting.root() + "/client.out", asUser);
    if (!client) {
        return false;
    }
    std::this_thread::sleep_for(2s);  // start-up allocations settle
    printMemory(asUser ? "veltd idle, the signed non-root client connected"
                       : "veltd idle, a root client connected",
                daemon->pid(), sampleRss(daemon->pid()), baseline, allMet);
    client->stop();
    daemon->stop();
    return true;
}

// veltd with a tunnel up (the tunnel bench's setting), the signed client connected beside the
// application's link.
bool tunnelMemory(double baseline, bool& allMet) {
    if (const auto reason = e2e::VeltdSession::unusableReason(); !reason.empty()) {
        std::printf("veltd with a tunnel up: skipped (%s)\n", reason.c_str());
        return true;
    }
    e2e::SessionOptions options;
    options.veltdEnvironment = {"VELT_TOOL_IPCONFIG=/nonexistent/velt-ipconfig",
                                "VELT_TOOL_PFCTL=" + kPfctl};
    options.idleSeconds = 600;
    options.rootInMemory = true;
    e2e::VeltdSession session(options);
    e2e::TunnelProbe probe(session);
    session.connect();
    const std::string socket = session.root() + "/var/run/com.orvale.velt.veltd.socket";
    if (!openToUsers(session.root(), socket)) {
        return false;
    }
    auto client = stayingClient(socket, session.root() + "/client.out", true);
    if (!client) {
        return false;
    }
    session.pushParametersAndStart();
    if (!session.pumpUntil([&] { return probe.countLog(kUpReport) > 0; }, 60s)) {
        std::fprintf(stderr, "bench_veltd: the tunnel did not come up\n%s\n",
                     session.diagnostics().c_str());
        return false;
    }
    session.pumpUntil([] { return false; }, 2s);  // settle
    const pid_t pid = session.veltd().pid();
    std::vector<double> rss;
    for (int i = 0; i < 10; ++i) {
        // The link is served meanwhile (veltd may call back).
        if (const auto kib = procKiB(pid, "status", "VmRSS")) {
            rss.push_back(static_cast<double>(*kib) / 1024.0);
        }
        session.pumpUntil([] { return false; }, 100ms);
    }
    printMemory("veltd with a tunnel up, the signed non-root client connected", pid, rss, baseline,
                allMet);
    client->stop();
    session.disconnect();
    return true;
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::printf("bench_veltd: skipped (needs root to run veltd)\n");
        return 0;
    }
    for (const auto& file : {kVeltd, kClient, kMinimal, kChecking, kPfctl}) {
        if (!std::filesystem::exists(file)) {
            std::fprintf(stderr, "bench_veltd: %s is missing (build the release preset)\n",
                         file.c_str());
            return 1;
        }
    }
    if (!nobodyAtTheSeat()) {
        std::fprintf(stderr, "bench_veltd: cannot give the seat to \"nobody\" in a namespace\n");
        return 1;
    }
    plat::RunLoop::main();
    bool allMet = true;
    try {
        Setting setting;
        std::printf("cold start: the client's connect to the answer of its first call\n");
        if (!coldStarts(setting, true, allMet) || !coldStarts(setting, false, allMet)) {
            return 1;
        }

        // Baseline: the smallest idle process there is, measured the same way.
        fixture::ChildProcess sleeper({"sleep", "30"}, "/dev/null");
        waitUntil(
            [&] {
                std::ifstream in("/proc/" + std::to_string(sleeper.pid()) + "/stat");
                std::string pid, name, state;
                in >> pid >> name >> state;
                return name == "(sleep)" && state == "S";
            },
            5s);
        const double baseline = bench::spreadOf(sampleRss(sleeper.pid())).median;
        sleeper.stop();
        std::printf("\nresident memory; baseline: idle /bin/sleep, VmRSS %.2f MiB\n", baseline);
        if (!idleMemory(setting, true, baseline, allMet) ||
            !idleMemory(setting, false, baseline, allMet)) {
            return 1;
        }
        if (!tunnelMemory(baseline, allMet)) {
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_veltd: %s\n", error.what());
        return 1;
    }
    return allMet ? 0 : 1;
}
