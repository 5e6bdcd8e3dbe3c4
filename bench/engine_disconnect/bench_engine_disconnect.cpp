// Disconnect to the machine back (goal: within 1.5x a plain OpenVPN ended by SIGTERM). The
// system's figure runs from quillon-engine's disconnect command to its answer ("done:
// disconnect"), which comes once the tunnel's OpenVPN has ended and veltd has reported the tunnel
// undone; at that moment the client namespace's routes and resolver file must be those of before
// the connection and the tunnel device gone, or the bench fails. The engine runs as the
// application runs it (bench/support staged_engine.h: the real veltd and OpenVPN in network
// namespaces, the service emulator, a private session bus).
//
// The baseline is the same OpenVPN binary started directly in the client namespace with veltd's
// own configuration of the engine's connection (the same server, certificates and directives, the
// same plug-in configuring and undoing the tunnel and reporting to veltd), less the management
// client (the engine's) and with its own pid and log files; its figure runs from SIGTERM to its
// process having exited (its pidfd) and its device being gone. Before timing, both sides are
// checked to give the same machine back as before the connection (the baseline once its resolver
// file has been put back).
//
// Rounds alternate which side goes first; each is a connection brought up (not timed) and ended
// (timed). The figure judged is the median of the per-round ratios, printed with the spread of
// both sides and of the ratios, and the machine's load. Needs root.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <net/if.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/openvpn_baseline.h"
#include "bench/spread.h"
#include "bench/staged_engine.h"
#include "fixture/network_namespaces.h"
#include "plat/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 30;
constexpr double kGoal = 1.5;

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// What the tunnel changes in the client namespace.
struct Machine {
    std::string routes;
    std::string resolver;
    bool tunnelDevice = false;
    bool operator==(const Machine&) const = default;
};

std::string describe(const Machine& m) {
    return "routes:\n" + m.routes + "resolver:\n" + m.resolver +
           "tunnel device: " + (m.tunnelDevice ? "present" : "gone") + "\n";
}

class Stage {
  public:
    Stage() : staged_("disconnect-target", ""), folder_("quillon-bench-disconnect") {}

    bool signIn() { return staged_.signIn(); }
    std::string diagnostics() const { return staged_.diagnostics(); }

    Machine machine() {
        Machine now;
        const auto& ns = staged_.session().namespaces().client();
        now.routes =
            fixture::runCommand({"ip", "-n", ns, "-4", "route", "show"}, std::chrono::seconds(10))
                .output;
        now.resolver = fixture::readFile(staged_.session().root() + "/etc/resolv.conf");
        now.tunnelDevice =
            fixture::runCommand({"ip", "-n", ns, "link", "show", "tun0"}, std::chrono::seconds(10))
                .status == 0;
        return now;
    }

    // The tunnel is up as a user sees it: its device, its routes and its DNS in the resolver.
    bool awaitTunnel(const Machine& before) {
        return testsupport::waitFor(
            [&] {
                const auto now = machine();
                return now.tunnelDevice && now.routes.find("dev tun0") != std::string::npos &&
                       now.resolver != before.resolver;
            },
            30s, 5ms);
    }

    bool awaitMachine(const Machine& wanted) {
        return testsupport::waitFor([&] { return machine() == wanted; }, 10s, 5ms);
    }

    // The engine connects (not timed); veltd's configuration of the connection is kept.
    bool connect(const Machine& before) {
        if (!staged_.run("connect Test server", "connect") || !awaitTunnel(before)) {
            return false;
        }
        if (config_.empty()) {
            config_ = bench::veltdConfig(staged_.session().root());
        }
        return !config_.empty();
    }

    // The disconnect command to its answer; the machine read at that moment in `atDone`.
    std::optional<double> disconnect(Machine& atDone) {
        auto& engine = staged_.engine();
        engine.markAll();
        const auto start = Clock::now();
        engine.send("disconnect");
        std::string out;
        const auto deadline = start + 60s;
        while ((out = engine.fresh()).find("[engine] done: disconnect") == std::string::npos &&
               out.find("[engine] failed: disconnect") == std::string::npos) {
            if (Clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(100us);
        }
        const auto end = Clock::now();
        if (out.find("[engine] done: disconnect") == std::string::npos) {
            std::fprintf(stderr, "bench_engine_disconnect: %s\n", trimmed(out).c_str());
            return std::nullopt;
        }
        atDone = machine();
        return milliseconds(end - start);
    }

    // A plain OpenVPN with veltd's configuration, up (not timed); its pid, or nullopt.
    std::optional<pid_t> startPlain(const Machine& before) {
        const std::string pidFile = folder_.path() + "/plain.pid";
        const std::string logFile = folder_.path() + "/plain.log";
        const std::string configFile = folder_.path() + "/plain.conf";
        ::unlink(pidFile.c_str());
        fixture::writeFile(configFile, plainConfig(pidFile, logFile));
        const auto environment = bench::daemonEnvironment(staged_.session().veltd().pid());
        std::optional<int> starter;
        std::thread thread([&] {
            if (fixture::NetworkNamespaces::enterForThisThread(
                    staged_.session().namespaces().client())) {
                fixture::ChildProcess openvpn({"openvpn", "--config", configFile}, logFile,
                                              environment);
                starter = openvpn.waitFor(30s);
            }
        });
        thread.join();
        if (starter != 0 || !awaitTunnel(before)) {
            return std::nullopt;
        }
        const long pid = std::strtol(fixture::readFile(pidFile).c_str(), nullptr, 10);
        if (pid <= 1 || ::kill(static_cast<pid_t>(pid), 0) != 0) {
            return std::nullopt;
        }
        return static_cast<pid_t>(pid);
    }

    // SIGTERM to the plain OpenVPN until it has exited and its device is gone (the device is
    // looked for from a thread inside the client namespace).
    std::optional<double> endPlain(pid_t pid) {
        const plat::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!pidfd) {
            return std::nullopt;
        }
        std::optional<double> elapsed;
        std::thread thread([&] {
            if (!fixture::NetworkNamespaces::enterForThisThread(
                    staged_.session().namespaces().client())) {
                return;
            }
            const auto start = Clock::now();
            if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0) != 0) {
                return;
            }
            pollfd exited{pidfd.get(), POLLIN, 0};
            if (::poll(&exited, 1, 60000) != 1) {
                return;
            }
            const auto deadline = Clock::now() + 10s;
            while (::if_nametoindex("tun0") != 0) {
                if (Clock::now() > deadline) {
                    return;
                }
                std::this_thread::sleep_for(100us);
            }
            elapsed = milliseconds(Clock::now() - start);
        });
        thread.join();
        return elapsed;
    }

  private:
    // veltd's configuration without the engine's management client, with the bench's pid and
    // log files.
    std::string plainConfig(const std::string& pidFile, const std::string& logFile) const {
        std::string out;
        std::size_t begin = 0;
        while (begin < config_.size()) {
            std::size_t end = config_.find('\n', begin);
            end = end == std::string::npos ? config_.size() : end + 1;
            const std::string line = config_.substr(begin, end - begin);
            if (line.rfind("writepid ", 0) == 0) {
                out += "writepid " + pidFile + "\n";
            } else if (line.rfind("log-append ", 0) == 0) {
                out += "log-append " + logFile + "\n";
            } else if (line.rfind("management", 0) != 0) {
                out += line;
            }
            begin = end;
        }
        return out;
    }

    bench::StagedEngine staged_;
    fixture::TemporaryFolder folder_;
    std::string config_;
};

std::string load() {
    return trimmed(fixture::runCommand({"uptime"}, std::chrono::seconds(5)).output);
}

}  // namespace

int main() {
    if (const auto reason = e2e::VeltdSession::unusableReason(); !reason.empty()) {
        std::printf("bench_engine_disconnect: skipped (%s)\n", reason.c_str());
        return 0;
    }
    try {
        std::printf("load at the start: %s\n", load().c_str());
        Stage stage;
        if (!stage.signIn()) {
            std::fprintf(stderr, "bench_engine_disconnect: the engine did not sign in\n%s\n",
                         stage.diagnostics().c_str());
            return 1;
        }
        const Machine before = stage.machine();
        if (before.tunnelDevice) {
            std::fprintf(stderr, "bench_engine_disconnect: a tunnel device before connecting\n");
            return 1;
        }

        // One system round and one baseline round, checked to give the machine back.
        Machine atDone;
        if (!stage.connect(before) || !stage.disconnect(atDone)) {
            std::fprintf(stderr, "bench_engine_disconnect: the first connection failed\n%s\n",
                         stage.diagnostics().c_str());
            return 1;
        }
        if (atDone != before) {
            std::fprintf(stderr,
                         "bench_engine_disconnect: at the disconnect's answer the machine was not "
                         "back\n%sbefore the connection:\n%s",
                         describe(atDone).c_str(), describe(before).c_str());
            return 1;
        }
        const auto plain = stage.startPlain(before);
        if (!plain || !stage.endPlain(*plain) || !stage.awaitMachine(before)) {
            std::fprintf(stderr,
                         "bench_engine_disconnect: the plain OpenVPN did not give the machine "
                         "back\n%s",
                         describe(stage.machine()).c_str());
            return 1;
        }

        std::vector<double> system, baseline, ratios;
        for (int round = 0; round < kRounds; ++round) {
            std::optional<double> s, b;
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == (round % 2 == 0)) {
                    if (!stage.connect(before) || !(s = stage.disconnect(atDone))) {
                        std::fprintf(stderr, "bench_engine_disconnect: round %d failed\n%s\n",
                                     round, stage.diagnostics().c_str());
                        return 1;
                    }
                    if (atDone != before) {
                        std::fprintf(stderr,
                                     "bench_engine_disconnect: round %d: the machine was not back "
                                     "at the answer\n%s",
                                     round, describe(atDone).c_str());
                        return 1;
                    }
                } else {
                    const auto pid = stage.startPlain(before);
                    if (!pid || !(b = stage.endPlain(*pid)) || !stage.awaitMachine(before)) {
                        std::fprintf(stderr,
                                     "bench_engine_disconnect: round %d: the plain OpenVPN "
                                     "failed\n",
                                     round);
                        return 1;
                    }
                }
            }
            system.push_back(*s);
            baseline.push_back(*b);
            ratios.push_back(*s / *b);
        }

        const auto sys = bench::spreadOf(system);
        const auto base = bench::spreadOf(baseline);
        const auto ratio = bench::spreadOf(ratios);
        std::printf("disconnect to the machine back, ms over %d rounds (sides alternating)\n",
                    kRounds);
        std::printf("  Quillon (disconnect command to its answer): %s\n",
                    bench::describe(sys, 2).c_str());
        std::printf("  baseline (SIGTERM to a plain OpenVPN exited, device gone): %s\n",
                    bench::describe(base, 2).c_str());
        std::printf("  load at the end: %s\n", load().c_str());
        std::printf(
            "disconnect: per-round ratio %s, ratio of medians %.2fx; goal <= %.1fx the plain "
            "OpenVPN: %s\n",
            bench::describe(ratio, 2).c_str(), sys.median / base.median, kGoal,
            ratio.median <= kGoal ? "met" : "NOT met");
        return ratio.median <= kGoal ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_engine_disconnect: %s\n", error.what());
        return 1;
    }
}
