// Tunnel bring-up time (goal: under 10 % above the bare OpenVPN binary). The system's figure runs
// from the application's startOpenVPN (the parameter push before it is a handful of one-way
// messages) to veltd's log line for the plug-in's up report: veltd writes the configuration,
// checks the anchor, verifies the bundle's signatures and starts OpenVPN, which connects, loads
// the plug-in and configures the interface, routes, IPv6 and DNS. The baseline is Debian's
// openvpn with the same directives (minus daemon, plug-in and management) against the same
// server, from its start to "Initialization Sequence Completed". Both include OpenVPN's own
// delays ("up-delay", the handshake); the application's 2.0 s pause before startOpenVPN is not
// part of either. Runs alternate; medians are compared. Needs root.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture/child_process.h"
#include "fixture/network_namespaces.h"
#include "plat/run_loop.h"
#include "tunnel_probe.h"
#include "veltd_session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fixture::NetworkNamespaces;

constexpr int kRuns = 5;
constexpr double kGoalPercent = 10.0;
constexpr const char* kUpReport = "veltd received openvpn plugin up message.";
constexpr const char* kDownReport = "veltd received openvpn plugin down message.";
// veltd's last line before it starts OpenVPN (configuration written, anchor and signatures
// checked).
constexpr const char* kLaunch = "[OpenVPN connectUsingConfig:error:] Connecting using config";

struct SystemRun {
    double toLaunch = 0;  // startOpenVPN to OpenVPN's start
    double toUp = 0;      // startOpenVPN to veltd's up report
};

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Serves the link on this thread in 2 ms slices (veltd asks for "UseHTTPProxy" at up) until
// `done` holds or `limit` passes.
template <typename Done>
bool serveUntil(Done done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline)
            return done();
        plat::RunLoop::current().runOnce(plat::kDefaultRunLoopMode, 2ms);
    }
    return true;
}

// One system bring-up and tear-down; its times, or nullopt on failure.
std::optional<SystemRun> systemRun(e2e::VeltdSession& session, e2e::TunnelProbe& probe) {
    const std::size_t ups = probe.countLog(kUpReport);
    const std::size_t downs = probe.countLog(kDownReport);
    const std::size_t launches = probe.countLog(kLaunch);
    SystemRun times;
    const auto start = Clock::now();
    session.pushParametersAndStart();
    if (!serveUntil(
            [&] {
                if (times.toLaunch == 0 && probe.countLog(kLaunch) > launches)
                    times.toLaunch = milliseconds(Clock::now() - start);
                return probe.countLog(kUpReport) > ups;
            },
            60s))
        return std::nullopt;
    times.toUp = milliseconds(Clock::now() - start);
    session.management().closeConnection();
    if (!serveUntil([&] { return probe.countLog(kDownReport) > downs && !probe.openVPNPid(); },
                    30s))
        return std::nullopt;
    return times;
}

// One bare OpenVPN run to "Initialization Sequence Completed"; nullopt on failure.
std::optional<double> baselineRun(const e2e::VeltdSession& session, const std::string& folder,
                                  int run) {
    const auto& pki = session.pki();
    const std::string config =
        "client\ndev tun\nserver-poll-timeout 10\nlport 0\nremote " +
        std::string(NetworkNamespaces::kServerAddress) +
        " 1194 udp\ncipher AES-256-GCM\nauth SHA256\n"
        "remote-cert-eku \"TLS Web Server Authentication\"\n"
        "comp-lzo no\nscript-security 0\nifconfig-noexec\nroute-noexec\nup-delay\nup-restart\n"
        "verb 3\nca " +
        pki.caFile() + "\ncert " + pki.clientCertificateFile() + "\nkey " + pki.clientKeyFile() +
        "\n";
    const std::string configFile = folder + "/bare.conf";
    const std::string logFile = folder + "/bare-" + std::to_string(run) + ".log";
    fixture::writeFile(configFile, config);
    auto argv = NetworkNamespaces::exec(session.namespaces().client());
    argv.insert(argv.end(), {"openvpn", "--config", configFile});
    const auto start = Clock::now();
    fixture::ChildProcess client(argv, logFile);
    const auto deadline = start + 60s;
    while (fixture::readFile(logFile).find("Initialization Sequence Completed") ==
           std::string::npos) {
        if (Clock::now() >= deadline || client.poll().has_value())
            return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
    const double elapsed = milliseconds(Clock::now() - start);
    client.stop();
    return elapsed;
}

}  // namespace

int main() {
    if (const auto reason = e2e::VeltdSession::unusableReason(); !reason.empty()) {
        std::printf("bench_tunnel: skipped (%s)\n", reason.c_str());
        return 0;
    }
    try {
        e2e::SessionOptions options;
        // Debug records mark when veltd starts OpenVPN (the split below).
        options.veltdEnvironment = {"VELT_TOOL_IPCONFIG=/nonexistent/velt-ipconfig",
                                    "VELT_LOG_DEBUG=1"};
        // veltd stays while the bench runs between bring-ups.
        options.idleSeconds = 600;
        e2e::VeltdSession session(options);
        e2e::TunnelProbe probe(session);
        fixture::TemporaryFolder folder("quillon-bench-tunnel");
        session.connect();

        std::vector<double> system, launch, baseline;
        for (int run = 0; run < kRuns; ++run) {
            const auto s = systemRun(session, probe);
            if (!s) {
                std::fprintf(stderr, "bench_tunnel: the tunnel did not come up and go down\n%s\n",
                             session.diagnostics().c_str());
                return 1;
            }
            const auto b = baselineRun(session, folder.path(), run);
            if (!b) {
                std::fprintf(
                    stderr, "bench_tunnel: the bare OpenVPN did not connect\n%s\n",
                    fixture::readFile(folder.path() + "/bare-" + std::to_string(run) + ".log")
                        .c_str());
                return 1;
            }
            system.push_back(s->toUp);
            launch.push_back(s->toLaunch);
            baseline.push_back(*b);
        }
        const double systemMedian = median(system);
        const double baselineMedian = median(baseline);
        const double overhead = (systemMedian - baselineMedian) / baselineMedian * 100.0;
        std::printf("%-58s %10s %10s\n", "tunnel bring-up (median of 5)", "ms", "x baseline");
        std::printf("%-58s %10.1f %10.2f\n",
                    "baseline: bare openvpn to Initialization Sequence Completed", baselineMedian,
                    1.0);
        std::printf("%-58s %10.1f %10.2f\n", "Quillon: startOpenVPN to veltd's up report",
                    systemMedian, systemMedian / baselineMedian);
        std::printf("%-58s %10.1f\n", "  of which veltd before starting OpenVPN", median(launch));
        std::printf("runs (system / baseline, ms):");
        for (int run = 0; run < kRuns; ++run)
            std::printf(" %.0f/%.0f", system[static_cast<std::size_t>(run)],
                        baseline[static_cast<std::size_t>(run)]);
        std::printf("\ngoal: overhead under %.0f %% -> %.1f %% %s\n", kGoalPercent, overhead,
                    overhead < kGoalPercent ? "met" : "NOT met");
        session.disconnect();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_tunnel: %s\n", error.what());
        return 1;
    }
    return 0;
}
