// The round-trip times the pinger reports, beside ping(8) to the same host, across links whose
// round trip is 10, 50 and 100 ms (delay links between two network namespaces of the bench's own,
// the kernel having no delaying queue discipline here). What a user of the host finder relies on:
// that the hosts it ranks are ranked by times as true as the system's own tool measures them.
//
// Per link, rounds alternate which side goes first; each side does the same work: 20 echo
// requests of the default 64 bytes to the same host, one in flight at a time, and must get all
// 20 replies (checked before any figure is used). The pinger's time is from its send report to
// its reply report (SimplePing's delegate, on the run loop); ping's mean is that of its summary
// line (to the microsecond; the per-echo times it prints, shown for their spread, are whole
// milliseconds from 100 ms on). Then the host finder searches the three links' clusters (10
// echoes each, served by the service emulator in the same namespace) and its latency per cluster
// is set beside ping's mean for that link.
// Goals: every mean within 0.5 ms of ping's. The spread of each side is printed beside it; the
// exit status is 1 when a goal is missed or a side did not get its replies. Needs root; the
// namespaces go with the bench.

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "bench/spread.h"
#include "fixture/main_loop.h"
#include "fixture/ping_network.h"
#include "fixture/service_emulator.h"
#include "plat/run_loop.h"
#include "plat/task.h"
#include "velt/SimplePing.h"
#include "velt/VPNHostFinder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kEchoes = 20;
constexpr int kRounds = 3;
constexpr unsigned kFinderEchoes = 10;
constexpr double kGoalMs = 0.5;
constexpr int kLinksMs[] = {10, 50, 100};

class TimingDelegate : public velt::SimplePingDelegate {
  public:
    void simplePingDidStartWithAddress(velt::SimplePing&, const velt::SockaddrData&) override {
        started = true;
    }
    void simplePingDidFailWithError(velt::SimplePing&, const plat::Error& e) override {
        failed = e.localizedDescription();
    }
    void simplePingDidSendPacket(velt::SimplePing&, const std::vector<std::uint8_t>&) override {
        sentAt = Clock::now();
    }
    void simplePingDidFailToSendPacket(velt::SimplePing&, const std::vector<std::uint8_t>&,
                                       const plat::Error& e) override {
        failed = e.localizedDescription();
    }
    void simplePingDidReceivePingResponsePacket(velt::SimplePing&,
                                                const std::vector<std::uint8_t>&) override {
        rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count());
    }
    bool started = false;
    std::optional<std::string> failed;
    Clock::time_point sentAt;
    std::vector<double> rtts;
};

// kEchoes round trips of the pinger to `host`; nullopt when a reply is missing.
std::optional<std::vector<double>> pinger(const std::string& host) {
    auto delegate = std::make_shared<TimingDelegate>();
    auto ping =
        velt::SimplePing::simplePingWithHostAddress(*velt::dataWithInet4SockaddrHost(host, 0));
    ping->setDelegate(delegate);
    ping->start();
    if (!fixture::runMainLoopUntil([&] { return delegate->started || delegate->failed; })) {
        return std::nullopt;
    }
    for (int i = 0; i < kEchoes && !delegate->failed; ++i) {
        ping->sendPingWithData();
        if (!fixture::runMainLoopUntil([&] { return delegate->rtts.size() == i + 1u; }, 2s)) {
            break;
        }
    }
    ping->stop();
    if (delegate->failed) {
        std::fprintf(stderr, "bench_pinger: the pinger failed: %s\n", delegate->failed->c_str());
    }
    if (delegate->rtts.size() != static_cast<std::size_t>(kEchoes)) {
        return std::nullopt;
    }
    return delegate->rtts;
}

struct PingRun {
    std::vector<double> rtts;  // as printed per echo: whole milliseconds from 100 ms on
    double mean = 0;           // from the summary line, in microseconds
};

// What ping(8) prints for kEchoes echoes to `host`; nullopt when a reply is missing.
// Its interval is longer than the round trip, so that, like the pinger, it has one echo in flight
// at a time.
std::optional<PingRun> systemPing(const std::string& host, int roundTripMs) {
    const auto r = plat::Task::run("/usr/bin/ping",
                                   {"-n", "-c", std::to_string(kEchoes), "-i",
                                    std::to_string((roundTripMs + 50) / 1000.0), "-W", "2", host});
    if (!r) {
        return std::nullopt;
    }
    static const std::regex time(R"(icmp_seq=\d+ ttl=\d+ time=([0-9.]+) ms)");
    std::vector<double> rtts;
    for (auto it = std::sregex_iterator(r->out.begin(), r->out.end(), time);
         it != std::sregex_iterator(); ++it) {
        rtts.push_back(std::stod((*it)[1]));
    }
    static const std::regex summary(R"(min/avg/max/mdev = [0-9.]+/([0-9.]+)/)");
    std::smatch average;
    if (r->status != 0 || rtts.size() != static_cast<std::size_t>(kEchoes) ||
        !std::regex_search(r->out, average, summary)) {
        std::fprintf(stderr, "bench_pinger: ping got %zu of %d replies: %s\n", rtts.size(), kEchoes,
                     r->err.c_str());
        return std::nullopt;
    }
    return PingRun{std::move(rtts), std::stod(average[1])};
}

double mean(const std::vector<double>& samples) {
    return std::accumulate(samples.begin(), samples.end(), 0.0) /
           static_cast<double>(samples.size());
}

bool row(const std::string& what, double figureMs, double pingMs) {
    const double difference = figureMs - pingMs;
    const bool met = std::fabs(difference) <= kGoalMs;
    std::printf(
        "  %s: mean %.3f ms, ping's %.3f ms, difference %+.3f ms (goal: within %.1f ms) "
        "%s\n",
        what.c_str(), figureMs, pingMs, difference, kGoalMs, met ? "met" : "NOT met");
    return met;
}

}  // namespace

int main() {
    if (!fixture::PingNetwork::unusableReason().empty()) {
        std::printf("bench_pinger: skipped (%s)\n", fixture::PingNetwork::unusableReason().c_str());
        return 0;
    }
    std::unique_ptr<fixture::PingNetwork> net;
    std::vector<std::string> hosts;
    try {
        net = std::make_unique<fixture::PingNetwork>();
        for (int ms : kLinksMs) {
            hosts.push_back(net->addLink(std::chrono::milliseconds(ms)));
        }
        net->allowDatagramPing(true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_pinger: %s\n", e.what());
        return 1;
    }
    // Everything from here on (the ping process, the emulator, the HTTP client) is in the
    // client namespace.
    if (!net->enterClient()) {
        std::fprintf(stderr, "bench_pinger: cannot enter the client namespace\n");
        return 1;
    }
    plat::RunLoop::main();

    bool allMet = true;
    std::vector<double> pingMeans;
    for (std::size_t link = 0; link < hosts.size(); ++link) {
        std::vector<double> ours;
        std::vector<double> theirs;
        double theirMean = 0;
        for (int round = 0; round < kRounds; ++round) {
            std::optional<std::vector<double>> a;
            std::optional<PingRun> b;
            if (round % 2 == 0) {
                a = pinger(hosts[link]);
                b = systemPing(hosts[link], kLinksMs[link]);
            } else {
                b = systemPing(hosts[link], kLinksMs[link]);
                a = pinger(hosts[link]);
            }
            if (!a || !b) {
                std::fprintf(stderr, "bench_pinger: a side did not get its %d replies\n", kEchoes);
                return 1;
            }
            ours.insert(ours.end(), a->begin(), a->end());
            theirs.insert(theirs.end(), b->rtts.begin(), b->rtts.end());
            theirMean += b->mean / kRounds;
        }
        pingMeans.push_back(theirMean);
        std::printf("link of %d ms round trip, %d echoes a side\n", kLinksMs[link],
                    kEchoes * kRounds);
        std::printf("  ping(8) per echo ms: %s\n",
                    bench::describe(bench::spreadOf(theirs), 3).c_str());
        std::printf("  SimplePing         ms: %s\n",
                    bench::describe(bench::spreadOf(ours), 3).c_str());
        allMet = row("SimplePing " + std::to_string(kLinksMs[link]) + " ms", mean(ours),
                     pingMeans.back()) &&
                 allMet;
    }

    std::string clusters = "[";
    for (std::size_t link = 0; link < hosts.size(); ++link) {
        clusters += std::string(link == 0 ? "" : ",") + R"({"name": "link-)" +
                    std::to_string(kLinksMs[link]) + R"(", "hosts": [")" + hosts[link] + R"("]})";
    }
    fixture::ServiceEmulator emulator("{}");
    emulator.setVPNClusters(clusters + "]");
    ::setenv("VELT_SERVICE_ROOT", emulator.rootURL().c_str(), 1);
    ::setenv("VELT_CA_FILE", emulator.caFile().c_str(), 1);
    auto finder = velt::VPNHostFinder::create();
    finder->setPingCount(kFinderEchoes);
    finder->setTimeout(30);
    finder->startFindingHosts();
    if (!fixture::runMainLoopUntil([&] { return finder->isFinished(); }, 40s) ||
        !finder->clusters() || finder->clusters()->size() != hosts.size()) {
        std::fprintf(stderr, "bench_pinger: the host finder did not finish with the clusters\n");
        return 1;
    }
    std::printf("host finder, %u echoes per cluster (its latency: the mean time per exchange)\n",
                kFinderEchoes);
    for (std::size_t link = 0; link < hosts.size(); ++link) {
        const double latency = (*finder->clusters())[link].latency();
        if (latency >= velt::kUnmeasuredLatency) {
            std::fprintf(stderr, "bench_pinger: the finder measured no latency for %s\n",
                         hosts[link].c_str());
            return 1;
        }
        allMet = row("VPNHostFinder " + std::to_string(kLinksMs[link]) + " ms", latency * 1000,
                     pingMeans[link]) &&
                 allMet;
    }
    if (!allMet) {
        std::printf("bench_pinger: a goal was NOT met\n");
    }
    return allMet ? 0 : 1;
}
