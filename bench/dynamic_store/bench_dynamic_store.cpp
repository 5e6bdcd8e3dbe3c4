// Cross-process latency from a configuration-store write to the watching process's change report,
// beside a raw Unix-socket round trip measured in the same run. Goal: store median under 5 ms.

#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "plat/dynamic_store.h"
#include "plat/run_loop.h"

namespace {

constexpr int kRounds = 2000;
const char* kKey = "State:/Network/Global/IPv4";

std::int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct Figures {
    double median;
    double p99;
};

Figures figures(std::vector<std::int64_t> ns) {
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) {
        return ns[static_cast<std::size_t>(q * double(ns.size() - 1))] / 1e3;
    };
    return {at(0.5), at(0.99)};
}

bool readAll(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<std::int64_t> storeLatencies(const std::string& folder) {
    plat::DynamicStoreOptions options;
    options.directory = folder;
    int report[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, report) != 0)
        std::exit(1);
    pid_t child = fork();
    if (child == 0) {
        // The watcher: a run-loop source, as the network monitor has; it sends the time at which
        // each report arrived.
        close(report[0]);
        plat::RunLoop& loop = plat::RunLoop::current();
        int received = 0;
        plat::DynamicStore watcher(
            "watcher",
            [&](plat::DynamicStore&, const std::vector<std::string>&) {
                std::int64_t t = nowNs();
                if (write(report[1], &t, sizeof t) != sizeof t)
                    _exit(3);
                if (++received == kRounds)
                    loop.stop();
            },
            options);
        watcher.setNotificationKeys({kKey}, {});
        auto source = watcher.createRunLoopSource();
        source->schedule(loop);
        std::int64_t ready = 0;
        if (write(report[1], &ready, sizeof ready) != sizeof ready)
            _exit(2);
        loop.run(plat::kDefaultRunLoopMode, plat::seconds(120));
        _exit(0);
    }
    close(report[1]);
    plat::DynamicStore writer("writer", {}, options);
    std::int64_t arrived = 0;
    readAll(report[0], &arrived, sizeof arrived);
    std::vector<std::int64_t> latencies;
    for (int i = 0; i < kRounds; ++i) {
        std::int64_t start = nowNs();
        writer.setValue(kKey, plat::Value(plat::Value::Dict{{"Router", plat::Value(i)}}));
        if (!readAll(report[0], &arrived, sizeof arrived))
            break;
        latencies.push_back(arrived - start);
    }
    close(report[0]);
    waitpid(child, nullptr, 0);
    return latencies;
}

std::vector<std::int64_t> socketRoundTrips() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        std::exit(1);
    pid_t child = fork();
    if (child == 0) {
        close(pair[0]);
        char byte;
        while (read(pair[1], &byte, 1) == 1) {
            if (write(pair[1], &byte, 1) != 1)
                break;
        }
        _exit(0);
    }
    close(pair[1]);
    std::vector<std::int64_t> trips;
    for (int i = 0; i < kRounds; ++i) {
        char byte = 'x';
        std::int64_t start = nowNs();
        if (write(pair[0], &byte, 1) != 1 || read(pair[0], &byte, 1) != 1)
            break;
        trips.push_back(nowNs() - start);
    }
    close(pair[0]);
    waitpid(child, nullptr, 0);
    return trips;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/bench-scstore-XXXXXX";
    std::string folder = std::string(mkdtemp(pattern)) + "/scstore";
    auto socket = figures(socketRoundTrips());
    auto storeRuns = storeLatencies(folder);
    std::filesystem::remove_all(std::filesystem::path(folder).parent_path());
    if (storeRuns.size() != kRounds) {
        std::fprintf(stderr, "store: only %zu of %d reports arrived\n", storeRuns.size(), kRounds);
        return 1;
    }
    auto store = figures(storeRuns);
    std::printf("%-44s %10s %10s\n", "", "median us", "p99 us");
    std::printf("%-44s %10.1f %10.1f\n", "baseline: Unix socket round trip", socket.median,
                socket.p99);
    std::printf("%-44s %10.1f %10.1f\n", "store write -> other process's report", store.median,
                store.p99);
    std::printf("ratio (median): %.1fx; goal: store median under 5000 us: %s\n",
                store.median / socket.median, store.median < 5000 ? "met" : "NOT met");
    return store.median < 5000 ? 0 : 1;
}
