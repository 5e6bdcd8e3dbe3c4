// Connect as the user waits for it (goals: the connect time less the engine's fixed 2.0 s wait
// within 1.2x plain OpenVPN with veltd running, within 1.5x with veltd cold). The clock runs
// from the engine's connect command to the first packet answered through the tunnel: an ICMP
// echo to the server's tunnel address, sent from the client namespace once a millisecond, whose
// reply came in through the tunnel device (TunnelPinger).
//
// The system: quillon-engine staged as the application runs it (signed in and refreshed, the
// helpers installed into the temporary root and socket-activated from their units, the real
// OpenVPN server in a namespace). The command runs the whole connect: the device update with the
// service, the connection-parameter push to veltd, the endpoint permit (asked for right after the
// push), the engine's 2.0 s wait after the push (the pause the controller makes before it asks
// veltd to start OpenVPN; printed apart and taken off the judged figure), veltd's start of
// OpenVPN, OpenVPN's connection and the plug-in's configuration of the tunnel. Twice a round: with
// veltd running (as after an earlier connection), and cold (veltd ended and its socket listened on
// again, so the connect's first call starts it, as the service manager does).
//
// The baseline: `openvpn --config` with the engine's own configuration as veltd wrote it for
// the system's latest connection (the same certificates, key, server, plug-in and directives;
// only the pid file, the log file and the management socket are the bench's), started from a
// thread in the client namespace with veltd's environment, to its first packet answered through
// the tunnel in the same way. Before timing, both must have been answered by the same server
// address through a tunnel device.
//
// What the judged figure cannot go below is printed beside it: plain OpenVPN plus the device
// refresh that every connect makes before its push (the keychain check and the device update with
// the service), the refresh timed alone through the engine's refresh command once a round.
//
// Each round runs the system (cold, then warm) and the baseline; even rounds the system first,
// odd rounds the baseline first. Each judged figure is the median of the per-round ratios (each
// round compares both sides under the same machine conditions), printed with its spread.
//
//   bench_engine_connect [rounds (30)]
//
// Needs root (network namespaces, installs).

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/openvpn_baseline.h"
#include "bench/spread.h"
#include "bench/staged_engine.h"
#include "fixture/network_namespaces.h"
#include "fixture/openvpn_server.h"
#include "tunnel_pinger.h"
#include "tunnel_probe.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The engine's wait between the push and the start of OpenVPN, which the system asks for.
constexpr double kStartDelayMs = 2000.0;
constexpr double kWarmGoal = 1.2;
constexpr double kColdGoal = 1.5;
constexpr auto kConnectLimit = 60s;

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Log lines that mark the system's steps: the engine starts the push (after the device update),
// veltd takes the start of OpenVPN (after the 2.0 s wait, and after the endpoint permit when that
// outlasts the wait; its dump of the directives), and veltd hears the plug-in's up report.
constexpr const char* kPushStart = "QLNVPNManager: setVeltDParameters";
constexpr const char* kVeltdStart = "OpenVPNParameter - Key:client";
// veltd watches the OpenVPN it started ("Watching OpenVPN, process <pid>"), and says when it
// has reaped it ("OpenVPN (process <pid>) has ended").
constexpr const char* kWatching = "Watching OpenVPN, process ";
// The device store's last line of a device update: the service's answer has been taken in.
constexpr const char* kDeviceUpdated = "Certificates generated";

struct Run {
    double toPacket = 0;  // the command (or the baseline's start) to the first answered packet
    bench::TunnelPinger::Reply reply;
    // The system's steps (ms from the command): the push starts, veltd takes the start, the
    // plug-in reports the tunnel up.
    double pushStart = 0;
    double veltdStart = 0;
    double upReport = 0;
};

class ConnectBench {
  public:
    ConnectBench()
        : staged_("connect-target", ""),
          probe_(staged_.session()),
          pinger_(staged_.session().namespaces().client(), fixture::OpenVPNServer::kTunnelGateway),
          folder_("quillon-bench-connect") {}

    bool signIn() { return staged_.signIn(); }

    // The engine's connect command to the first answered packet, then its disconnect. With
    // `cold`, veltd is ended first and its socket listened on again, so the command starts it.
    std::optional<Run> system(bool cold, std::string& why) {
        if (cold && !makeVeltdCold(why)) {
            return std::nullopt;
        }
        auto& engine = staged_.engine();
        engine.markAll();
        pinger_.arm();
        const std::size_t from = probe_.logLineCount();
        const auto start = Clock::now();
        engine.send("connect Test server");
        const auto reply = pinger_.await(kConnectLimit);
        pinger_.disarm();
        if (!reply) {
            why = "no packet answered through the tunnel";
            return std::nullopt;
        }
        if (!staged_.awaitLine("^\\[engine\\] (done|failed): connect", kConnectLimit) ||
            !staged_.awaitLine("^\\[engine\\] done: connect", 0ms)) {
            why = "the engine did not say it was connected";
            return std::nullopt;
        }
        if (cold && bench::commandName(staged_.session().veltd().pid()) != "veltd") {
            why = "veltd did not start for the connection";
            return std::nullopt;
        }
        Run run{milliseconds(reply->arrival - start), *reply};
        // The tunnel may carry the packet before veltd's log line for the up report arrives.
        std::optional<std::size_t> push, veltd, up;
        testsupport::waitFor(
            [&] {
                push = probe_.findLog(kPushStart, from);
                veltd = push ? probe_.findLog(kVeltdStart, *push) : std::nullopt;
                up = veltd ? probe_.findLog(e2e::kUpReport, *veltd) : std::nullopt;
                return up.has_value();
            },
            10s, 5ms);
        if (!up) {
            why = "the log lines of the connection's steps are missing";
            return std::nullopt;
        }
        run.pushStart = milliseconds(probe_.logArrival(*push) - start);
        run.veltdStart = milliseconds(probe_.logArrival(*veltd) - start);
        run.upReport = milliseconds(probe_.logArrival(*up) - start);
        // veltd removes its configuration once the tunnel is down: taken while it is up.
        config_ = bench::veltdConfig(staged_.session().root());
        const std::size_t downs = probe_.countLog(e2e::kDownReport);
        // The OpenVPN veltd watches, when it says so: its end is awaited too.
        std::string ended;
        if (const auto watching = probe_.findLog(kWatching, from)) {
            const std::string line = probe_.logLines()[*watching];
            ended = "OpenVPN (process " +
                    line.substr(line.find(kWatching) + std::string(kWatching).size()) +
                    ") has ended";
        }
        // Down as far as veltd is concerned (the plug-in's report, OpenVPN reaped), so the next
        // run does not share the machine with this one's end.
        if (!staged_.run("disconnect", "disconnect") ||
            !testsupport::waitFor(
                [&] {
                    return probe_.countLog(e2e::kDownReport) > downs && !probe_.openVPNPid() &&
                           (ended.empty() || probe_.findLog(ended, from));
                },
                30s)) {
            why = "the engine did not disconnect";
            return std::nullopt;
        }
        return run;
    }

    // `openvpn --config` with veltd's latest configuration to the first answered packet, then
    // its end (its management connection closed, as the application does to disconnect).
    std::optional<Run> baseline(std::string& why) {
        if (config_.find("\ndaemon ") == std::string::npos) {
            why = "no configuration of veltd to run";
            return std::nullopt;
        }
        auto& session = staged_.session();
        const int run = baselineRuns_++;
        const std::string pidFile = folder_.path() + "/bare.pid";
        const std::string logFile = folder_.path() + "/bare-" + std::to_string(run) + ".log";
        const std::string configFile = folder_.path() + "/bare.conf";
        std::string config = bench::replaceDirective(config_, "writepid", pidFile);
        config = bench::replaceDirective(config, "log-append", logFile);
        config = bench::replaceDirective(config, "management",
                                         session.management().socketPath() + " unix");
        fixture::writeFile(configFile, config);
        const auto environment = bench::daemonEnvironment(session.veltd().pid());
        if (environment.empty()) {
            why = "cannot read veltd's environment";
            return std::nullopt;
        }
        const std::size_t downs = probe_.countLog(e2e::kDownReport);
        std::atomic<std::int64_t> startTicks{0};
        std::optional<int> starterStatus;
        std::string spawnError;
        pinger_.arm();
        std::thread starter([&] {
            if (!fixture::NetworkNamespaces::enterForThisThread(session.namespaces().client())) {
                spawnError = "cannot enter the client namespace";
                return;
            }
            try {
                startTicks = Clock::now().time_since_epoch().count();
                // "daemon": the starter exits once OpenVPN has detached.
                fixture::ChildProcess openvpn({"openvpn", "--config", configFile}, logFile,
                                              environment);
                starterStatus = openvpn.waitFor(30s);
            } catch (const std::exception& error) {
                spawnError = error.what();
            }
        });
        const auto reply = pinger_.await(kConnectLimit);
        pinger_.disarm();
        starter.join();
        const Clock::time_point start{Clock::duration(startTicks.load())};
        if (!spawnError.empty() || !reply || starterStatus != 0) {
            why = !spawnError.empty() ? spawnError
                  : !reply            ? "no packet answered through the tunnel"
                                      : "the starter exited with a failure";
            why += "\n" + fixture::readFile(logFile);
            if (const auto pid = bench::runningPid(pidFile)) {
                ::kill(*pid, SIGTERM);
            }
            return std::nullopt;
        }
        session.management().closeConnection();
        if (!testsupport::waitFor(
                [&] {
                    return probe_.countLog(e2e::kDownReport) > downs && !bench::runningPid(pidFile);
                },
                30s)) {
            why = "OpenVPN did not go down";
            return std::nullopt;
        }
        return Run{milliseconds(reply->arrival - start), *reply};
    }

    // The engine's refresh command to the device store's last line of the update: the refresh
    // every connect makes before its push, alone.
    std::optional<double> refreshAlone(std::string& why) {
        const std::size_t from = probe_.logLineCount();
        const auto start = Clock::now();
        if (!staged_.run("refresh", "refresh")) {
            why = "the refresh failed";
            return std::nullopt;
        }
        std::optional<std::size_t> updated;
        testsupport::waitFor(
            [&] {
                updated = probe_.findLog(kDeviceUpdated, from);
                return updated.has_value();
            },
            10s, 5ms);
        if (!updated) {
            why = "the refresh's device update left no log line";
            return std::nullopt;
        }
        return milliseconds(probe_.logArrival(*updated) - start);
    }

    std::string diagnostics() const { return staged_.diagnostics(); }

  private:
    // veltd ended while the engine is off, and the engine's attempt to link again over: then
    // its socket is listened on again, so the next call from the engine starts it.
    bool makeVeltdCold(std::string& why) {
        auto& session = staged_.session();
        if (bench::commandName(session.veltd().pid()) != "veltd") {
            why = "veltd is not running before it is ended";
            return false;
        }
        const std::size_t from = probe_.logLineCount();
        session.veltd().stop();
        // The engine notices at once and links again if it may (nothing listens yet, so that
        // fails) or leaves the link for its next call.
        const bool noticed = testsupport::waitFor(
            [&] {
                return probe_.findLog("Cannot connect to veltd", from) ||
                       probe_.findLog("the link is made when next needed", from);
            },
            10s, 5ms);
        if (!noticed) {
            why = "the engine did not notice that veltd ended";
            return false;
        }
        session.startInstalledHelpers();
        if (bench::commandName(session.veltd().pid()) == "veltd") {
            why = "veltd started before the connect command";
            return false;
        }
        return true;
    }

    bench::StagedEngine staged_;
    e2e::TunnelProbe probe_;
    bench::TunnelPinger pinger_;
    fixture::TemporaryFolder folder_;
    std::string config_;
    int baselineRuns_ = 0;
};

struct Judged {
    double ratio = 0;  // median of the per-round ratios
    bool met = false;
};

// One system series beside the baseline: its times, the times less the 2.0 s wait, and the
// per-round ratios of the latter to the baseline run of the same round.
Judged judge(const char* label, const std::vector<Run>& runs, const std::vector<double>& baseline,
             const std::vector<double>& refresh, double goal) {
    std::vector<double> times, less, ratios, floors, beforePush, pushAndPermit, toUp, upToPacket;
    for (std::size_t r = 0; r < runs.size() && r < baseline.size(); ++r) {
        const Run& run = runs[r];
        times.push_back(run.toPacket);
        less.push_back(run.toPacket - kStartDelayMs);
        ratios.push_back(less.back() / baseline[r]);
        floors.push_back((baseline[r] + refresh.at(r)) / baseline[r]);
        beforePush.push_back(run.pushStart);
        pushAndPermit.push_back(run.veltdStart - run.pushStart - kStartDelayMs);
        toUp.push_back(run.upReport - run.veltdStart);
        upToPacket.push_back(run.toPacket - run.upReport);
    }
    const auto ratio = bench::spreadOf(ratios);
    auto line = [](const char* what, const std::vector<double>& values) {
        std::printf("    %s, ms: %s\n", what, bench::describe(bench::spreadOf(values)).c_str());
    };
    std::printf("  %s, connect command to the first answered packet, ms: %s\n", label,
                bench::describe(bench::spreadOf(times)).c_str());
    line("less the 2.0 s wait", less);
    line("of which the command to the push (keychain check, device update)", beforePush);
    line("the push, and the endpoint permit where it outlasts the wait (the wait taken off)",
         pushAndPermit);
    line("veltd's start of OpenVPN to the plug-in's up report", toUp);
    line("the up report to the answered packet", upToPacket);
    std::printf(
        "    floor: plain OpenVPN plus the device refresh alone / plain OpenVPN, per-round ratio "
        "%s\n",
        bench::describe(bench::spreadOf(floors), 2).c_str());
    const bool met = ratio.median <= goal;
    std::printf(
        "connect (%s) less the %.1f s wait / plain OpenVPN, per-round ratio %s goal within %.1fx "
        "%s\n",
        label, kStartDelayMs / 1000, bench::describe(ratio, 2).c_str(), goal,
        met ? "met" : "NOT met");
    return {ratio.median, met};
}

}  // namespace

int main(int argc, char** argv) {
    const auto count = bench::countArgument(argc, argv, 30);
    if (!count) {
        std::fprintf(stderr, "usage: bench_engine_connect [rounds (30)]\n");
        return 2;
    }
    const int rounds = *count;
    if (const auto reason = bench::stagingUnusableReason(); !reason.empty()) {
        std::printf("bench_engine_connect: skipped (%s)\n", reason.c_str());
        return 0;
    }
    try {
        ConnectBench bench;
        auto fail = [&](const std::string& what) {
            std::fprintf(stderr, "bench_engine_connect: %s\n--- engine (last lines) ---\n%s\n",
                         what.c_str(), bench.diagnostics().c_str());
            return 1;
        };
        if (!bench.signIn()) {
            return fail("the sign-in failed");
        }
        std::string why;
        // Both sides must be answered by the same server address through a tunnel device.
        const auto first = bench.system(false, why);
        if (!first) {
            return fail("the first connection failed: " + why);
        }
        const auto bare = bench.baseline(why);
        if (!bare) {
            return fail("the first baseline run failed: " + why);
        }
        std::printf("answered through the tunnel: Quillon by %s on %s, plain OpenVPN by %s on %s\n",
                    first->reply.source.c_str(), first->reply.device.c_str(),
                    bare->reply.source.c_str(), bare->reply.device.c_str());
        if (first->reply.source != bare->reply.source) {
            return fail("the two sides were answered by different addresses");
        }

        std::printf("load at the start: %s\n", bench::loadAverage().c_str());
        std::vector<Run> warm, cold;
        std::vector<double> baseline, refresh;
        for (int round = 0; round < rounds; ++round) {
            auto runSystem = [&] {
                const auto c = bench.system(true, why);
                if (!c) {
                    return false;
                }
                cold.push_back(*c);
                const auto w = bench.system(false, why);
                if (!w) {
                    return false;
                }
                warm.push_back(*w);
                const auto alone = bench.refreshAlone(why);
                if (alone) {
                    refresh.push_back(*alone);
                }
                return alone.has_value();
            };
            auto runBaseline = [&] {
                const auto b = bench.baseline(why);
                if (b) {
                    baseline.push_back(b->toPacket);
                }
                return b.has_value();
            };
            const bool ok =
                round % 2 == 0 ? runSystem() && runBaseline() : runBaseline() && runSystem();
            if (!ok) {
                return fail("round " + std::to_string(round) + " failed: " + why);
            }
        }
        std::printf(
            "connect, the engine's connect command (plain OpenVPN: its start) to the first packet "
            "answered through the tunnel, %d rounds (load at the end %s)\n",
            rounds, bench::loadAverage().c_str());
        std::printf(
            "  the engine's wait after the push, before it asks veltd to start OpenVPN: %.1f s "
            "(the system asks for it; taken off every judged figure)\n",
            kStartDelayMs / 1000);
        std::printf("  plain OpenVPN with the engine's configuration, ms: %s\n",
                    bench::describe(bench::spreadOf(baseline)).c_str());
        std::printf(
            "  the device refresh alone (the engine's refresh command: the keychain check and the "
            "device update with the service), ms: %s\n",
            bench::describe(bench::spreadOf(refresh)).c_str());
        const auto warmJudged = judge("veltd running", warm, baseline, refresh, kWarmGoal);
        const auto coldJudged = judge("veltd cold", cold, baseline, refresh, kColdGoal);
        return warmJudged.met && coldJudged.met ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_engine_connect: %s\n", error.what());
        return 1;
    }
}
