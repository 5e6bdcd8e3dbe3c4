// Tunnel bring-up time (goal: veltd's overhead under 10 % of what OpenVPN itself needs with the
// same directives). The system's figure runs from the application's startOpenVPN to veltd's log
// line for the plug-in's up report; the one-way parameter push before it is left out of the clock
// (a waiting call after it proves veltd has handled it, see systemRun). veltd writes the
// configuration, checks the anchor, verifies the bundle's signatures and starts OpenVPN, which
// connects, detaches ("daemon"), waits out "up-delay", loads the plug-in and configures the
// interface, routes, IPv6 and DNS, and the plug-in reports to veltd.
//
// The baseline is the same OpenVPN binary started directly by the bench (from a thread inside the
// client namespace, no "ip netns exec", with veltd's environment, which the plug-in reads) with
// veltd's own configuration file of the run before it:
// the same directives (daemon, up-delay, server-poll-timeout, verb, the plug-in (veltd's verified
// copy) reporting to the same plug-in server, the same management client), only the pid file and
// the log file are the bench's own. It ends at the same log line of veltd. So the difference of
// the two figures is veltd's own work: the link, the checks and the launch. Both clocks stop
// when veltd's up line reaches the log socket (the probe's thread notes each line's arrival),
// not when the bench's loop next looks.
//
// Two system figures, each beside a baseline that does the same work: a first start (the anchor
// cache emptied, so veltd downloads the network's anchor through velt-anchorfetch and compares it
// with the one the application sent) beside the bare OpenVPN preceded by the same download (veltd's
// own tool run as veltd runs it: the same program, network id, environment (service root and CA
// file) and standard streams, read to the end and waited for by its exit, then the same
// comparison of its status and bytes; the service must have seen the same URL), and a start with
// the anchor cached (the steady state) beside the bare OpenVPN alone. Each round makes a first
// start and a cached start, each paired with its baseline run in the same round; even rounds run
// the system side first, odd rounds the baseline first, so neither side always finds the machine
// as the other left it. Needs root.

#include <signal.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/openvpn_baseline.h"
#include "bench/spread.h"
#include "fixture/child_process.h"
#include "fixture/network_namespaces.h"
#include "plat/run_loop.h"
#include "plat/task.h"
#include "tunnel_probe.h"
#include "velt/VeltDaemonProtocol.h"
#include "veltd_session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fixture::NetworkNamespaces;

// Enough rounds for the median to settle: single bring-ups vary by ten milliseconds and more on a
// shared machine, against a veltd share of about two.
constexpr int kRuns = 60;
constexpr double kGoalPercent = 10.0;
using e2e::kDownReport;
using e2e::kUpReport;
// veltd's last line before it starts OpenVPN (configuration written, anchor and signatures
// checked).
constexpr const char* kLaunch = "[OpenVPN connectUsingConfig:error:] Connecting using config";

struct SystemRun {
    double toLaunch = 0;  // startOpenVPN to OpenVPN's start
    double toUp = 0;      // startOpenVPN to veltd's up report
    // veltd's configuration file as OpenVPN ran it (veltd removes it once the tunnel is down).
    std::string config;
};

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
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
    const std::size_t downs = probe.countLog(kDownReport);
    session.pushParameters();
    // Barrier: one-way messages are handled in order, so the answer to a waiting call sent after
    // them means veltd has handled every parameter. stopAllowingTrafficTo with an empty list is
    // used because veltd answers it at once, running no tool and changing nothing; it answers no
    // error, so any error leaves the barrier unproven.
    if (const auto error = session.daemon()->stopAllowingTrafficTo({})) {
        std::fprintf(stderr, "bench_tunnel: no answer to the barrier call: %s\n",
                     error->localizedDescription().c_str());
        return std::nullopt;
    }
    SystemRun times;
    const std::size_t from = probe.logLineCount();
    const auto start = Clock::now();
    session.startOpenVPN();
    std::optional<std::size_t> up;
    if (!serveUntil([&] { return (up = probe.findLog(kUpReport, from)).has_value(); }, 60s))
        return std::nullopt;
    const auto launch = probe.findLog(kLaunch, from);
    if (!launch)
        return std::nullopt;
    times.toLaunch = milliseconds(probe.logArrival(*launch) - start);
    times.toUp = milliseconds(probe.logArrival(*up) - start);
    times.config = bench::veltdConfig(session.root());
    session.management().closeConnection();
    if (!serveUntil([&] { return probe.countLog(kDownReport) > downs && !probe.openVPNPid(); },
                    30s))
        return std::nullopt;
    return times;
}

// The anchor download of a first start as veltd made it: the tool veltd runs, the network id it
// passes, veltd's environment (the service root and the CA file the tool reads), the request
// target veltd's download sent, and the bytes the answer must hold (the anchor the application
// sent).
struct AnchorDownload {
    std::string tool;
    std::string networkID;
    std::map<std::string, std::string> environment;
    std::string target;
    std::string expected;
};

// The targets of the anchor requests the service has answered, oldest first.
std::vector<std::string> anchorTargets(e2e::VeltdSession& session) {
    std::vector<std::string> targets;
    for (const auto& request : session.service().requests()) {
        if (request.method == "GET" && request.path.find("/anchor.cer") != std::string::npos) {
            targets.push_back(request.target);
        }
    }
    return targets;
}

// veltd's anchor download of its last first start; nullopt (with `why` set) when veltd made none
// or its tool cannot be told.
std::optional<AnchorDownload> lastAnchorDownload(e2e::VeltdSession& session, std::string& why) {
    const auto targets = anchorTargets(session);
    if (targets.empty()) {
        why = "veltd made no anchor download";
        return std::nullopt;
    }
    AnchorDownload download;
    download.target = targets.back();
    // The network id is the path segment before the anchor's name (".../networks/<id>/anchor.cer").
    const auto end = download.target.rfind("/anchor.cer");
    const auto begin = download.target.rfind('/', end == std::string::npos ? 0 : end - 1);
    if (end == std::string::npos || begin == std::string::npos ||
        download.target.find('%', begin) < end) {
        why = "cannot read the network id from " + download.target;
        return std::nullopt;
    }
    download.networkID = download.target.substr(begin + 1, end - begin - 1);
    // Read once veltd has run (before its socket is first used the process is still the
    // activator, with the bench's own environment).
    for (const auto& entry : bench::daemonEnvironment(session.veltd().pid())) {
        const auto equals = entry.find('=');
        download.environment[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    if (download.environment.count("VELT_SERVICE_ROOT") == 0) {
        why = "veltd's environment names no service";
        return std::nullopt;
    }
    // Where veltd looks for its tool: the setting, else beside its own executable.
    if (const auto it = download.environment.find("VELT_TOOL_ANCHORFETCH");
        it != download.environment.end() && !it->second.empty()) {
        download.tool = it->second;
    } else {
        char exe[4096];
        const std::string link = "/proc/" + std::to_string(session.veltd().pid()) + "/exe";
        const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
        if (n <= 0) {
            why = "cannot read veltd's executable path";
            return std::nullopt;
        }
        const std::string self(exe, static_cast<std::size_t>(n));
        download.tool = self.substr(0, self.rfind('/') + 1) + "velt-anchorfetch";
    }
    const auto der = session.pki().caDer();
    download.expected = std::string(der.begin(), der.end());
    return download;
}

// The download as the baseline makes it (inside the client namespace, where veltd runs its tool):
// veltd's tool with the network id, veltd's environment, no standard input, its standard error
// inherited, its output read to the end and the tool waited for, then the status and the bytes
// compared as veltd compares them. False with `why` set.
bool downloadAnchor(const AnchorDownload& download, std::string& why) {
    plat::Task tool(download.tool, {download.networkID});
    tool.setEnvironment(download.environment);
    tool.setStandardInput(plat::Task::Stream::Null);
    tool.setStandardOutput(plat::Task::Stream::Pipe);
    std::string error;
    if (!tool.launch(&error)) {
        why = "cannot start " + download.tool + ": " + error;
        return false;
    }
    tool.communicate();
    if (tool.waitUntilExit() != 0) {
        why = download.tool + " failed (its reason is above)";
        return false;
    }
    const std::string& answer = tool.standardOutput();
    const auto newline = answer.find('\n');
    const std::string status = answer.substr(0, newline);
    if (newline == std::string::npos || status != "200" ||
        answer.compare(newline + 1, std::string::npos, download.expected) != 0) {
        why = "the downloaded anchor is not the application's (status " + status + ")";
        return false;
    }
    return true;
}

// One baseline run: OpenVPN started directly with veltd's configuration (after the anchor
// download when one is given), to veltd's up report; nullopt on failure (`why` says what failed).
std::optional<double> baselineRun(e2e::VeltdSession& session, e2e::TunnelProbe& probe,
                                  const std::string& veltdConfig, const std::string& folder,
                                  int run, const std::optional<AnchorDownload>& download,
                                  std::string& why) {
    if (veltdConfig.find("\ndaemon ") == std::string::npos) {
        why = "no configuration of veltd to run";
        return std::nullopt;
    }
    const std::string pidFile = folder + "/bare.pid";
    const std::string logFile = folder + "/bare-" + std::to_string(run) + ".log";
    const std::string configFile = folder + "/bare.conf";
    fixture::writeFile(configFile, bench::replaceDirective(
                                       bench::replaceDirective(veltdConfig, "writepid", pidFile),
                                       "log-append", logFile));
    const auto environment = bench::daemonEnvironment(session.veltd().pid());
    if (environment.empty()) {
        why = "cannot read veltd's environment";
        return std::nullopt;
    }
    const std::size_t from = probe.logLineCount();
    const std::size_t downs = probe.countLog(kDownReport);

    // The starter exits once OpenVPN has detached; its status is checked after the up report.
    std::atomic<std::int64_t> startTicks{0};
    std::optional<int> starterStatus;
    std::string spawnError;
    std::atomic<bool> startFailed{false};
    std::thread starter([&] {
        if (!NetworkNamespaces::enterForThisThread(session.namespaces().client())) {
            spawnError = "cannot enter the client namespace";
            startTicks = Clock::now().time_since_epoch().count();
            return;
        }
        try {
            startTicks = Clock::now().time_since_epoch().count();
            if (download && !downloadAnchor(*download, spawnError)) {
                startFailed = true;
                return;
            }
            fixture::ChildProcess openvpn({"openvpn", "--config", configFile}, logFile,
                                          environment);
            starterStatus = openvpn.waitFor(30s);
        } catch (const std::exception& error) {
            spawnError = error.what();
        }
    });
    std::optional<std::size_t> upLine;
    const bool up = serveUntil(
        [&] { return (upLine = probe.findLog(kUpReport, from)).has_value() || startFailed; }, 60s);
    starter.join();
    const Clock::time_point start{Clock::duration(startTicks.load())};
    if (!spawnError.empty() || !up || !upLine || starterStatus != 0) {
        why = !spawnError.empty() ? spawnError
              : !up               ? "no up report from the plug-in"
                                  : "the starter exited with a failure";
        if (const auto pid = bench::runningPid(pidFile)) {
            ::kill(*pid, SIGTERM);
        }
        return std::nullopt;
    }
    // Tear down as the system runs do: the management client goes away and OpenVPN exits.
    session.management().closeConnection();
    if (!serveUntil(
            [&] { return probe.countLog(kDownReport) > downs && !bench::runningPid(pidFile); },
            30s)) {
        why = "OpenVPN did not go down";
        return std::nullopt;
    }
    return milliseconds(probe.logArrival(*upLine) - start);
}

struct Series {
    std::vector<double> toUp;
    std::vector<double> toLaunch;
};

// A series beside its baseline, and its differences to the baseline run of the same round; the
// overhead is their median in per cent of the baseline's median. Each difference is taken under the
// same machine conditions, so a drift of the machine's speed over the rounds (bring-ups spread over
// ten milliseconds and more) cancels, where it does not in the difference of the two medians.
double printSeries(const char* label, const Series& series, const char* baselineLabel,
                   const std::vector<double>& baseline) {
    std::vector<double> differences;
    for (std::size_t r = 0; r < series.toUp.size() && r < baseline.size(); ++r) {
        differences.push_back(series.toUp[r] - baseline[r]);
    }
    const auto up = bench::spreadOf(series.toUp);
    const auto base = bench::spreadOf(baseline);
    const auto paired = bench::spreadOf(differences);
    const double overhead = paired.median / base.median * 100.0;
    std::printf("%s\n  baseline: %s\n    ms: %s\n  Quillon ms: %s\n", label, baselineLabel,
                bench::describe(base).c_str(), bench::describe(up).c_str());
    std::printf(
        "  %.2fx the baseline's median; paired with the baseline run of its round, ms: %s; "
        "overhead "
        "%.1f %% (goal: under %.0f %%) %s\n",
        up.median / base.median, bench::describe(paired).c_str(), overhead, kGoalPercent,
        overhead < kGoalPercent ? "met" : "NOT met");
    std::printf("  of which veltd before starting OpenVPN, ms: %s\n",
                bench::describe(bench::spreadOf(series.toLaunch)).c_str());
    return overhead;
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
        // veltd's temporary folder is in memory on an installed system (/run).
        options.rootInMemory = true;
        e2e::VeltdSession session(options);
        e2e::TunnelProbe probe(session);
        fixture::TemporaryFolder folder("quillon-bench-tunnel");
        session.connect();

        Series first, cached;
        std::string lastConfig;  // veltd's configuration of its latest run, which the baselines run
        std::vector<double> baseline, downloadBaseline;
        int baselineRuns = 0;
        auto system = [&](Series& into) {
            const auto s = systemRun(session, probe);
            if (!s) {
                std::fprintf(stderr, "bench_tunnel: the tunnel did not come up and go down\n%s\n",
                             session.diagnostics().c_str());
                return false;
            }
            into.toUp.push_back(s->toUp);
            lastConfig = s->config;
            into.toLaunch.push_back(s->toLaunch);
            return true;
        };
        auto bare = [&](std::vector<double>& into, const std::optional<AnchorDownload>& download) {
            std::string why;
            const int run = baselineRuns++;
            const std::size_t anchorsBefore = download ? anchorTargets(session).size() : 0;
            auto b = baselineRun(session, probe, lastConfig, folder.path(), run, download, why);
            if (b && download) {
                // The same request as veltd's: one more anchor request, to the same target.
                const auto targets = anchorTargets(session);
                if (targets.size() != anchorsBefore + 1 || targets.back() != download->target) {
                    why = "the baseline's anchor request was not veltd's (" +
                          (targets.empty() ? std::string("none") : targets.back()) + " beside " +
                          download->target + ")";
                    b.reset();
                }
            }
            if (!b) {
                std::fprintf(
                    stderr, "bench_tunnel: baseline run %d failed: %s\n%s\n", run, why.c_str(),
                    fixture::readFile(folder.path() + "/bare-" + std::to_string(run) + ".log")
                        .c_str());
                return false;
            }
            into.push_back(*b);
            return true;
        };
        // veltd's anchor download, as its latest first start made it (set by the first round,
        // which runs the system side first).
        std::optional<AnchorDownload> download;
        auto firstStart = [&] {
            // A first start: nothing cached, so veltd downloads the anchor.
            ::unlink(session.anchorCacheFile().c_str());
            if (!system(first)) {
                return false;
            }
            std::string why;
            download = lastAnchorDownload(session, why);
            if (!download) {
                std::fprintf(stderr, "bench_tunnel: %s\n", why.c_str());
                return false;
            }
            return true;
        };
        for (int round = 0; round < kRuns; ++round) {
            const bool systemFirst = round % 2 == 0;
            const bool ok = systemFirst ? firstStart() && bare(downloadBaseline, download) &&
                                              system(cached) && bare(baseline, std::nullopt)
                                        : bare(downloadBaseline, download) && firstStart() &&
                                              bare(baseline, std::nullopt) && system(cached);
            if (!ok) {
                return 1;
            }
        }
        std::printf(
            "tunnel bring-up, startOpenVPN (or the baseline's first step) to veltd's up report, %d "
            "rounds\n",
            kRuns);
        const double firstOverhead = printSeries(
            "Quillon, first start (anchor downloaded)", first,
            "the same anchor download (veltd's anchor fetch tool run as veltd runs it: same "
            "URL, CA file, bytes compared), then openvpn started directly with veltd's "
            "configuration",
            downloadBaseline);
        const double overhead =
            printSeries("Quillon, anchor cached (steady state)", cached,
                        "openvpn started directly with veltd's configuration", baseline);
        const auto base = bench::spreadOf(baseline);
        std::printf(
            "goal: overhead under %.0f %% -> cached %.1f %% %s; first start %.1f %% %s "
            "(the baseline's own runs spread over %.1f ms)\n",
            kGoalPercent, overhead, overhead < kGoalPercent ? "met" : "NOT met", firstOverhead,
            firstOverhead < kGoalPercent ? "met" : "NOT met", base.max - base.min);
        session.disconnect();
        if (overhead >= kGoalPercent || firstOverhead >= kGoalPercent) {
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_tunnel: %s\n", error.what());
        return 1;
    }
    return 0;
}
