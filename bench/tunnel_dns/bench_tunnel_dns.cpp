// What applying the tunnel's DNS to the machine costs (goal: under 20 ms). Both figures are taken
// in the same bring-up and start when the plug-in's up makes its first change (its change journal
// appears): the time until veltd has the plug-in's up report, and the time until the machine's
// resolver is answered through the tunnel, i.e. the resolver file names the tunnel's DNS server
// (written by the state daemon once the plug-in's DNS entity is in the store) and a query to the
// server it names first is answered by the tunnel's DNS server. The second minus the first is what
// the applying adds to the tunnel's bring-up (it may be negative: the DNS is written before the
// up report). Rounds: kRuns bring-ups and tear-downs; medians with their spread. Needs root.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/spread.h"
#include "fixture/child_process.h"
#include "fixture/network_namespaces.h"
#include "plat/run_loop.h"
#include "tunnel_probe.h"
#include "veltd_session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 15;
constexpr double kGoalMs = 20.0;
using e2e::kDownReport;
using e2e::kUpReport;

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The first "nameserver" of a resolver file.
std::string firstServer(const std::string& text) {
    const auto at = text.find("nameserver ");
    if (at == std::string::npos)
        return {};
    const auto begin = at + 11;
    return text.substr(begin, text.find_first_of(" \n", begin) - begin);
}

// One A query for `name` to `server`:53; the answer's address, or "" (no answer within 2 ms).
std::string query(int fd, const std::string& server, const std::string& name) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    if (inet_pton(AF_INET, server.c_str(), &to.sin_addr) != 1)
        return {};
    std::vector<unsigned char> packet{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        dot = dot == std::string::npos ? name.size() : dot;
        packet.push_back(static_cast<unsigned char>(dot - start));
        packet.insert(packet.end(), name.begin() + static_cast<long>(start),
                      name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    packet.insert(packet.end(), {0, 0, 1, 0, 1});
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2) != 1)
        return {};
    unsigned char answer[512];
    const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    if (n < static_cast<ssize_t>(packet.size()) + 16 || answer[7] == 0)
        return {};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, answer + n - 4, text, sizeof text);
    return text;
}

struct Round {
    double toUpReport = 0;
    double toResolver = 0;
};

// One bring-up and tear-down; nullopt on failure. With `verify`, a program's lookup in the client
// namespace must also be answered by the tunnel's DNS server while the tunnel is up.
std::optional<Round> round(e2e::VeltdSession& session, e2e::TunnelProbe& probe, bool verify) {
    const std::string journal = session.root() + "/run/veltd/journal";
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || ::inotify_add_watch(watch, journal.c_str(), IN_CREATE) < 0)
        return std::nullopt;
    std::atomic<std::int64_t> firstChange{0}, answered{0};
    std::atomic<bool> stop{false};
    // In the client namespace: the journal's first file, then the resolver answering.
    std::thread watcher([&] {
        if (!fixture::NetworkNamespaces::enterForThisThread(session.namespaces().client()))
            return;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        alignas(inotify_event) char buffer[4096];
        while (!stop && firstChange == 0) {
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            const auto now = Clock::now();
            for (ssize_t i = 0; i < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + i);
                if (event->len && std::strncmp(event->name, "openvpn.", 8) == 0)
                    firstChange = now.time_since_epoch().count();
                i += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            if (n <= 0)
                std::this_thread::sleep_for(100us);
        }
        while (!stop && answered == 0) {
            const std::string server =
                firstServer(fixture::readFile(session.root() + "/etc/resolv.conf"));
            if (query(fd, server, "www.quillon.test") == e2e::VeltdSession::kTunnelDNSAnswer)
                answered = Clock::now().time_since_epoch().count();
        }
        ::close(fd);
    });
    const std::size_t ups = probe.countLog(kUpReport);
    const std::size_t downs = probe.countLog(kDownReport);
    session.startOpenVPN();
    std::optional<Clock::time_point> upReport;
    const bool done = session.pumpUntil(
        [&] {
            if (!upReport && probe.countLog(kUpReport) > ups)
                upReport = Clock::now();
            return upReport && answered != 0;
        },
        60s);
    stop = true;
    watcher.join();
    ::close(watch);
    if (!done || firstChange == 0)
        return std::nullopt;
    const Clock::time_point start{Clock::duration(firstChange.load())};
    const Clock::time_point resolver{Clock::duration(answered.load())};
    Round r{milliseconds(*upReport - start), milliseconds(resolver - start)};
    if (verify && probe.lookup("www.quillon.test") != e2e::VeltdSession::kTunnelDNSAnswer) {
        std::fprintf(stderr,
                     "bench_tunnel_dns: a program's lookup was not answered by the tunnel\n");
        return std::nullopt;
    }
    session.management().closeConnection();
    if (!session.pumpUntil(
            [&] {
                return probe.countLog(kDownReport) > downs && !probe.openVPNPid() &&
                       firstServer(fixture::readFile(session.root() + "/etc/resolv.conf")) ==
                           fixture::NetworkNamespaces::kServerAddress;
            },
            30s))
        return std::nullopt;
    return r;
}

}  // namespace

int main() {
    if (const auto reason = e2e::VeltdSession::unusableReason(); !reason.empty()) {
        std::printf("bench_tunnel_dns: skipped (%s)\n", reason.c_str());
        return 0;
    }
    bool met = false;
    try {
        e2e::SessionOptions options;
        options.veltdEnvironment = {"VELT_TOOL_IPCONFIG=/nonexistent/velt-ipconfig"};
        options.idleSeconds = 600;
        options.rootInMemory = true;
        e2e::VeltdSession session(options);
        e2e::TunnelProbe probe(session);
        std::filesystem::create_directories(session.root() + "/run/veltd/journal");
        std::filesystem::permissions(session.root() + "/run/veltd/journal",
                                     std::filesystem::perms::owner_all);
        session.connect();
        session.pushParameters();

        // Same outcome on both sides before timing (an untimed first round): the up reaches veltd,
        // and the lookup of a program in the client namespace is answered by the tunnel.
        std::vector<double> toUp, toResolver, added;
        for (int i = -1; i < kRuns; ++i) {
            const auto r = round(session, probe, i < 0);
            if (!r) {
                std::fprintf(stderr,
                             "bench_tunnel_dns: the tunnel did not come up and go down\n%s\n",
                             session.diagnostics().c_str());
                return 1;
            }
            if (i < 0)
                continue;
            toUp.push_back(r->toUpReport);
            toResolver.push_back(r->toResolver);
            added.push_back(r->toResolver - r->toUpReport);
        }
        const auto up = bench::spreadOf(toUp);
        const auto dns = bench::spreadOf(toResolver);
        const auto extra = bench::spreadOf(added);
        std::printf(
            "tunnel DNS applied to the machine, from the plug-in's first change, ms over %d "
            "rounds\n",
            kRuns);
        std::printf("  baseline: to veltd's up report:                     %s\n",
                    bench::describe(up).c_str());
        std::printf("  Quillon: to the resolver answering through the tunnel: %s (x%.2f)\n",
                    bench::describe(dns).c_str(), dns.median / up.median);
        std::printf("  added by the applying (per round):                  %s\n",
                    bench::describe(extra).c_str());
        met = extra.median < kGoalMs;
        std::printf("added by the applying: median %.1f ms; goal: under %.0f ms -> %s\n",
                    extra.median, kGoalMs, met ? "met" : "NOT met");
        session.disconnect();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_tunnel_dns: %s\n", error.what());
        return 1;
    }
    return met ? 0 : 1;
}
