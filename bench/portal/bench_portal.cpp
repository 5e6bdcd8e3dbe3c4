// The captive-portal probe behind a portal: the CPU this process spends while the manager re-tests
// every 3.0 s (the probe, its answer judged, the next re-test scheduled), against a baseline that
// does the same work bare: a timerfd every 3.0 s and a blocking libcurl request with the same user
// agent, no redirect followed, the answer's status judged.
//
// The portal stand-in runs in a child process, so its work is not counted. Before anything is
// timed, both sides must reach the same finding (captive portal: the portal's 302) with exactly one
// request per probe. Then rounds alternate the sides (which one goes first alternates too); each
// window is `seconds` long. Figures: each side's CPU in % of one core per window, median with
// spread, and the per-round ratio. Goal: the system's median under 0.5 % of one core.
//
//   bench_portal [rounds (4)] [seconds per window (15)]

#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/spread.h"
#include "engine/CaptivePortalManager.h"
#include "fixture/portal_stand_in.h"
#include "plat/run_loop.h"
#include "plat/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU seconds of this process (every thread), user and system.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The stand-in in a child process; its port comes back through a pipe.
struct Portal {
    pid_t pid = -1;
    std::uint16_t port = 0;

    bool start() {
        int fds[2];
        if (::pipe(fds) != 0) {
            return false;
        }
        pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::close(fds[0]);
            fixture::PortalStandIn portal("", "127.0.0.1", 0, velt::kNetworkTestToken);
            const std::uint16_t chosen = portal.port();
            if (::write(fds[1], &chosen, sizeof chosen) != sizeof chosen) {
                ::_exit(1);
            }
            ::close(fds[1]);
            // Serves until the parent ends it.
            for (int i = 0; i < 100000; ++i) {
                ::pause();
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        const bool got = pid > 0 && ::read(fds[0], &port, sizeof port) == sizeof port;
        ::close(fds[0]);
        return got;
    }
    ~Portal() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

class Finding final : public velt::CaptivePortalDelegate {
  public:
    void captivePortalManagerReportsCaptivity(velt::CaptivePortalManager&, std::int32_t captivity,
                                              std::int32_t) override {
        last = captivity;
    }
    void captivePortalManagerDidCancelLogin(velt::CaptivePortalManager&) override {}
    std::int32_t last = 0;
};

// The system: the manager on this thread's run loop for `seconds`; the probes it sent.
std::uint64_t runSystem(const std::string& url, double seconds, std::int32_t* captivity) {
    auto finding = std::make_shared<Finding>();
    velt::CaptivePortalManager::Dependencies deps;
    deps.loop = &plat::RunLoop::main();
    deps.testURL = [url] { return std::optional<std::string>(url); };
    auto manager = velt::CaptivePortalManager::create(finding, std::move(deps));
    manager->startChecking();
    plat::RunLoop::main().run(
        plat::kDefaultRunLoopMode,
        std::chrono::duration_cast<plat::Duration>(std::chrono::duration<double>(seconds)));
    *captivity = finding->last;
    const auto sent = manager->probesSent();
    manager.reset();
    // What the stopped probe left behind goes now.
    plat::RunLoop::main().runOnce(plat::kDefaultRunLoopMode, std::chrono::milliseconds(50));
    return sent;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// The baseline: a timerfd every 3.0 s and one blocking request; the probes it sent.
std::uint64_t runBaseline(const std::string& url, double seconds, std::int32_t* captivity) {
    CURL* curl = ::curl_easy_init();
    curl_slist* headers = ::curl_slist_append(nullptr, "User-Agent: Velt Portal Agent");
    ::curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    ::curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    ::curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    ::curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    ::curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    ::curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    plat::UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    std::uint64_t sent = 0;
    while (Clock::now() < end && sent < 100000) {
        ++sent;
        long status = 0;
        if (::curl_easy_perform(curl) == CURLE_OK) {
            ::curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        }
        *captivity = (status >= 300 && status < 400) ? 2 : (status == 200 ? 3 : 1);
        const auto left = end - Clock::now();
        if (left < std::chrono::seconds(3)) {
            break;
        }
        itimerspec next{};
        next.it_value.tv_sec = 3;
        ::timerfd_settime(timer.get(), 0, &next, nullptr);
        std::uint64_t expirations = 0;
        if (::read(timer.get(), &expirations, sizeof expirations) < 0) {
            break;
        }
    }
    ::curl_slist_free_all(headers);
    ::curl_easy_cleanup(curl);
    return sent;
}

}  // namespace

int main(int argc, char** argv) {
    plat::RunLoop::main();
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    const double seconds = argc > 2 ? std::max(4.0, std::atof(argv[2])) : 15.0;
    ::curl_global_init(CURL_GLOBAL_DEFAULT);

    Portal portal;
    if (!portal.start()) {
        std::printf("bench_portal: the portal stand-in did not start\n");
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(portal.port) + "/test/";

    // Same output first: both find the portal, one request per probe.
    std::int32_t systemFinding = 0;
    std::int32_t baselineFinding = 0;
    const auto systemProbes = runSystem(url, 4.0, &systemFinding);
    const auto baselineProbes = runBaseline(url, 4.0, &baselineFinding);
    if (systemFinding != 2 || baselineFinding != 2 || systemProbes != 2 || baselineProbes != 2) {
        std::printf(
            "bench_portal: the sides disagree (system %d after %llu probes, baseline %d "
            "after %llu)\n",
            systemFinding, static_cast<unsigned long long>(systemProbes), baselineFinding,
            static_cast<unsigned long long>(baselineProbes));
        return 1;
    }

    std::vector<double> system;
    std::vector<double> baseline;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        double s = 0;
        double b = 0;
        for (int side = 0; side < 2; ++side) {
            const bool systemSide = (side == 0) == (round % 2 == 0);
            std::int32_t finding = 0;
            const double before = cpuSeconds();
            const auto started = Clock::now();
            systemSide ? runSystem(url, seconds, &finding) : runBaseline(url, seconds, &finding);
            const double wall = std::chrono::duration<double>(Clock::now() - started).count();
            const double percent = 100.0 * (cpuSeconds() - before) / wall;
            if (finding != 2) {
                std::printf("bench_portal: a side lost the portal (finding %d)\n", finding);
                return 1;
            }
            (systemSide ? s : b) = percent;
        }
        system.push_back(s);
        baseline.push_back(b);
        ratios.push_back(b > 0 ? s / b : 0);
        std::printf("round %d: system %.3f %%, baseline %.3f %% of one core\n", round + 1, s, b);
    }
    const auto systemSpread = bench::spreadOf(system);
    std::printf("probe loop behind a portal (re-test every 3.0 s, %.0f s windows, %d rounds)\n",
                seconds, rounds);
    std::printf("  system   %% of one core: %s\n", bench::describe(systemSpread, 3).c_str());
    std::printf("  baseline %% of one core: %s\n",
                bench::describe(bench::spreadOf(baseline), 3).c_str());
    std::printf("  ratio system/baseline: %s\n",
                bench::describe(bench::spreadOf(ratios), 2).c_str());
    const bool met = systemSpread.median < 0.5;
    std::printf("CPU while re-testing behind a portal %.3f %% of one core: goal under 0.5 %% %s\n",
                systemSpread.median, met ? "met" : "NOT met");
    ::curl_global_cleanup();
    return met ? 0 : 1;
}
