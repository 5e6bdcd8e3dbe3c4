// The network monitor's settled report: the delay from the last store write of a network change
// to NetworkManager's update report, beyond the 3.0 s quiet time it waits.
//
// Each round writes a change as three quick writes of the primary network's global entity (50 ms
// apart, as a route, an address and a router change arrive), then waits for both reports. The
// system is a NetworkManager on this thread's run loop; the baseline, on a thread of its own, is
// a bare inotify watch of the store folder that re-arms a 3.0 s timerfd at every event and, when
// it fires, reads the entity back. Both must report the router of the round's last write before
// anything is timed. Figures: each one's delay beyond 3.0 s, median with spread, and the
// per-round difference. Goal: the system's median under 50 ms. No root needed.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/spread.h"
#include "engine/NetworkManager.h"
#include "plat/dynamic_store.h"
#include "plat/run_loop.h"
#include "plat/unique_fd.h"
#include "plat/value.h"
#include "velt/NetworkProfile.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kGlobal = "State:/Network/Global/IPv4";
constexpr double kQuiet = 3.0;

plat::Value globalEntity(const std::string& router) {
    return plat::Value(plat::Value::Dict{{"PrimaryInterface", plat::Value("en1")},
                                         {"PrimaryService", plat::Value("SVC-en1")},
                                         {"Router", plat::Value(router)}});
}

std::string routerOf(const std::optional<plat::Value>& entity) {
    const plat::Value* router = entity ? entity->find("Router") : nullptr;
    return router && router->asString() ? *router->asString() : "";
}

struct Report {
    Clock::time_point at;
    std::string router;
};

// The system: NetworkManager's update reports.
class Recorder : public velt::NetworkManagerDelegate {
  public:
    void networkManagerDidUpdateNetworkProfile(
        velt::NetworkManager&, const std::shared_ptr<velt::NetworkProfile>& profile) override {
        reports.push_back({Clock::now(), profile->router().value_or("")});
    }
    std::vector<Report> reports;
};

// The baseline: inotify on the folder, a 3.0 s timerfd re-armed at every event, a read at expiry.
class BareTimer {
  public:
    BareTimer(const std::string& folder, const plat::DynamicStoreOptions& options)
        : folder_(folder), options_(options) {}
    bool start() {
        inotify_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
        stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!inotify_ || !timer_ || !stop_)
            return false;
        if (::inotify_add_watch(inotify_.get(), folder_.c_str(),
                                IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0)
            return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void finish() {
        if (thread_.joinable()) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
            thread_.join();
        }
    }
    ~BareTimer() { finish(); }
    std::vector<Report> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

  private:
    void run() {
        plat::DynamicStore reader("BareTimer", {}, options_);
        const std::string file = *plat::DynamicStore::fileNameForKey(kGlobal);
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd fds[3] = {
                {inotify_.get(), POLLIN, 0}, {timer_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0)
                continue;
            if (fds[2].revents)
                return;
            if (fds[0].revents) {
                bool ours = false;
                ssize_t n;
                while ((n = ::read(inotify_.get(), buffer, sizeof buffer)) > 0) {
                    for (char* p = buffer; p < buffer + n;) {
                        auto* event = reinterpret_cast<inotify_event*>(p);
                        if (event->len && file == event->name)
                            ours = true;
                        p += sizeof(inotify_event) + event->len;
                    }
                }
                if (ours) {
                    itimerspec spec{};
                    spec.it_value.tv_sec = static_cast<time_t>(kQuiet);
                    ::timerfd_settime(timer_.get(), 0, &spec, nullptr);
                }
            }
            if (fds[1].revents) {
                std::uint64_t expirations = 0;
                if (::read(timer_.get(), &expirations, sizeof expirations) > 0) {
                    Report report{Clock::now(), routerOf(reader.copyValue(kGlobal))};
                    std::lock_guard lock(mutex_);
                    reports_.push_back(report);
                }
            }
        }
    }

    std::string folder_;
    plat::DynamicStoreOptions options_;
    plat::UniqueFd inotify_, timer_, stop_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Report> reports_;
};

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    // In memory, as /run is on an installed system.
    char pattern[] = "/dev/shm/bench-netmon-XXXXXX";
    if (::mkdtemp(pattern) == nullptr || ::chmod(pattern, 0755) != 0)
        return 1;
    struct Cleanup {
        std::string root;
        ~Cleanup() { std::filesystem::remove_all(root); }
    } cleanup{pattern};
    const std::string folder = cleanup.root + "/scstore";
    std::filesystem::create_directories(folder);
    plat::DynamicStoreOptions options;
    options.directory = folder;
    options.reportProblem = [](const std::string& message) {
        std::fprintf(stderr, "store: %s\n", message.c_str());
    };

    plat::DynamicStore writer("writer", {}, options);
    writer.setValue("Setup:/Network/Service/SVC-en1/Interface",
                    plat::Value(plat::Value::Dict{{"Hardware", plat::Value("Ethernet")},
                                                  {"Type", plat::Value("Ethernet")}}));
    writer.setValue(kGlobal, globalEntity("10.0.0.1"));

    plat::RunLoop& loop = plat::RunLoop::current();
    auto recorder = std::make_shared<Recorder>();
    velt::NetworkManager::Options managerOptions;
    managerOptions.storeOptions = options;
    managerOptions.profileEnvironment.storeOptions = options;
    velt::NetworkManager manager(recorder, managerOptions);
    recorder->reports.clear();  // the first snapshot's report, at once

    BareTimer baseline(folder, options);
    if (!baseline.start()) {
        std::fprintf(stderr, "baseline: cannot watch %s\n", folder.c_str());
        return 1;
    }

    std::vector<double> systemDelays, baselineDelays, differences;
    for (int round = 0; round < rounds; ++round) {
        const auto systemBefore = recorder->reports.size();
        const auto baselineBefore = baseline.reports().size();
        std::string router;
        Clock::time_point lastWrite;
        for (int write = 0; write < 3; ++write) {
            router = "10." + std::to_string(round % 250) + "." + std::to_string(write) + ".1";
            writer.setValue(kGlobal, globalEntity(router));
            lastWrite = Clock::now();
            // Serve the loop between writes, as the application's main thread does.
            const auto until = lastWrite + 50ms;
            while (write < 2 && Clock::now() < until)
                loop.runOnce(plat::kDefaultRunLoopMode, 5ms);
        }
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline && (recorder->reports.size() == systemBefore ||
                                           baseline.reports().size() == baselineBefore)) {
            loop.runOnce(plat::kDefaultRunLoopMode, 10ms);
        }
        const auto baselineReports = baseline.reports();
        if (recorder->reports.size() != systemBefore + 1 ||
            baselineReports.size() != baselineBefore + 1) {
            std::fprintf(
                stderr, "round %d: %zu system and %zu baseline reports, expected one each\n", round,
                recorder->reports.size() - systemBefore, baselineReports.size() - baselineBefore);
            return 1;
        }
        const Report& system = recorder->reports.back();
        const Report& bare = baselineReports.back();
        if (system.router != router || bare.router != router) {
            std::fprintf(stderr, "round %d: system reported %s, baseline %s, written %s\n", round,
                         system.router.c_str(), bare.router.c_str(), router.c_str());
            return 1;
        }
        const double systemDelay = millis(system.at - lastWrite) - kQuiet * 1000;
        const double baselineDelay = millis(bare.at - lastWrite) - kQuiet * 1000;
        systemDelays.push_back(systemDelay);
        baselineDelays.push_back(baselineDelay);
        differences.push_back(systemDelay - baselineDelay);
    }
    baseline.finish();

    const auto system = bench::spreadOf(systemDelays);
    const auto bare = bench::spreadOf(baselineDelays);
    std::printf("network change to settled report, beyond the %.1f s quiet time (%d rounds, ms):\n",
                kQuiet, rounds);
    std::printf("  NetworkManager:                %s\n", bench::describe(system, 2).c_str());
    std::printf("  bare 3.0 s timer at the event: %s\n", bench::describe(bare, 2).c_str());
    std::printf("  difference per round:          %s\n",
                bench::describe(bench::spreadOf(differences), 2).c_str());
    std::printf(
        "NetworkManager's delay beyond the quiet time: median %.2f ms; goal: under 50 ms: "
        "%s\n",
        system.median, system.median < 50.0 ? "met" : "NOT met");
    return system.median < 50.0 ? 0 : 1;
}
