// Whether the connected engine sleeps when nothing happens (goal: 0 wake-ups a second). The
// engine is staged as the soak bench stages it (quillon-engine signed in, veltd running, the
// tunnel up through the real OpenVPN) and left alone; the voluntary context switches of all its
// threads (/proc/<pid>/task/*/status) are read every second over the window. A thread that sleeps
// and is woken again adds one each time, so every one counted is a wake-up the user pays for in
// battery and in the laptop's idle states. veltd, which sleeps until it is asked something, is
// read the same way beside it as the baseline.
//
//   bench_engine_idle [seconds (30)]
//
// The default window ends about 80 s after the engine's start, before the first of the timers the
// engine keeps on purpose: the synced preferences every 300 s, the revocation lists every hour and
// the device every day. A longer window counts their wake-ups (about 6 at each preference sync).
//
// Needs root (network namespaces, installs).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/spread.h"
#include "bench/staged_engine.h"
#include "testsupport/context_switches.h"

namespace {

using namespace std::chrono_literals;

// The settling after the connection and after the bench's status command: their notices, first
// refreshes and the tunnel's start-up chatter are not idleness, and the worker threads that the
// desktop libraries started for them end only after 15 s unused.
constexpr auto kSettle = 10s;
constexpr auto kQuietAfterStatus = 20s;

// Voluntary switches per thread ("<tid> <name>") of `pid`.
std::map<std::string, std::uint64_t> perThread(pid_t pid) {
    std::map<std::string, std::uint64_t> out;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const std::string tid = task.path().filename();
        if (const auto count = testsupport::voluntarySwitchesIn(task.path())) {
            std::string name = fixture::readFile(task.path() / "comm");
            while (!name.empty() && name.back() == '\n') {
                name.pop_back();
            }
            out[tid + " " + name] = *count;
        }
    }
    return out;
}

// The wake-ups between two readings: the growth of every thread that was there both times, and
// the whole count of a thread that started meanwhile.
std::uint64_t wokeBetween(const std::map<std::string, std::uint64_t>& before,
                          const std::map<std::string, std::uint64_t>& after) {
    std::uint64_t woke = 0;
    for (const auto& [thread, count] : after) {
        const auto earlier = before.find(thread);
        const std::uint64_t from = earlier == before.end() ? 0 : earlier->second;
        woke += count > from ? count - from : 0;
    }
    return woke;
}

}  // namespace

int main(int argc, char** argv) {
    const auto count = bench::countArgument(argc, argv, 30);
    if (!count) {
        std::fprintf(stderr, "usage: bench_engine_idle [seconds (30)]\n");
        return 2;
    }
    const int seconds = *count;
    if (const auto reason = bench::stagingUnusableReason(); !reason.empty()) {
        std::printf("bench_engine_idle: skipped (%s)\n", reason.c_str());
        return 0;
    }
    try {
        bench::StagedEngine staged("idle-target", "");
        auto fail = [&](const std::string& what) {
            std::fprintf(stderr, "bench_engine_idle: %s\n--- engine (last lines) ---\n%s\n",
                         what.c_str(), staged.diagnostics().c_str());
            return 1;
        };
        if (!staged.signIn() || !staged.run("connect Test server", "connect")) {
            return fail("the connection failed");
        }
        const auto engine = staged.engine().enginePid();
        const auto veltd = bench::processNamed(staged.session().veltd().pid(), "veltd");
        if (!engine || !veltd) {
            return fail("the engine's or veltd's process was not found");
        }
        // A settling time, then a measuring window: neither waits for an outcome.
        std::this_thread::sleep_for(kSettle);
        if (!staged.run("status", "status", 30s)) {
            return fail("the engine did not answer its status");
        }
        staged.engine().markAll();
        std::this_thread::sleep_for(kQuietAfterStatus);

        std::printf(
            "engine idle: quillon-engine connected, left alone for %d s; voluntary context "
            "switches of all threads each second (load %s)\n",
            seconds, bench::loadAverage().c_str());
        auto engineLast = perThread(*engine);
        auto veltdLast = perThread(*veltd);
        const auto engineStart = engineLast;
        std::vector<double> enginePerSecond;
        std::vector<double> veltdPerSecond;
        int threadsStarted = 0;
        int threadsEnded = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int second = 1; second <= seconds; ++second) {
            std::this_thread::sleep_until(start + std::chrono::seconds(second));
            auto engineNow = perThread(*engine);
            auto veltdNow = perThread(*veltd);
            if (engineNow.empty() || veltdNow.empty()) {
                return fail("the engine or veltd ended");
            }
            for (const auto& [thread, count] : engineLast) {
                if (engineNow.count(thread) == 0) {
                    ++threadsEnded;
                    std::printf("    engine thread %s ended after %d s\n", thread.c_str(), second);
                }
            }
            for (const auto& [thread, count] : engineNow) {
                if (engineLast.count(thread) == 0) {
                    ++threadsStarted;
                    std::printf("    engine thread %s started after %d s\n", thread.c_str(),
                                second);
                }
            }
            enginePerSecond.push_back(static_cast<double>(wokeBetween(engineLast, engineNow)));
            if (enginePerSecond.back() > 0) {
                std::printf("    second %d: the engine woke %.0f times\n", second,
                            enginePerSecond.back());
            }
            veltdPerSecond.push_back(static_cast<double>(wokeBetween(veltdLast, veltdNow)));
            engineLast = std::move(engineNow);
            veltdLast = std::move(veltdNow);
        }
        const auto engineEnd = perThread(*engine);
        // Whatever the engine printed meanwhile says what it was doing.
        const std::string said = staged.engine().fresh();
        double engineTotal = 0;
        double veltdTotal = 0;
        for (std::size_t i = 0; i < enginePerSecond.size(); ++i) {
            engineTotal += enginePerSecond[i];
            veltdTotal += veltdPerSecond[i];
        }
        std::printf("  quillon-engine: %.0f in %d s, %.2f a second; per second %s\n", engineTotal,
                    seconds, engineTotal / seconds,
                    bench::describe(bench::spreadOf(enginePerSecond), 0).c_str());
        std::printf("  veltd (baseline): %.0f in %d s, %.2f a second; per second %s\n", veltdTotal,
                    seconds, veltdTotal / seconds,
                    bench::describe(bench::spreadOf(veltdPerSecond), 0).c_str());
        for (const auto& [thread, count] : engineEnd) {
            const auto before = engineStart.find(thread);
            const std::uint64_t woke = count - (before == engineStart.end() ? 0 : before->second);
            if (woke > 0 || before == engineStart.end()) {
                std::printf("    engine thread %s: %llu\n", thread.c_str(),
                            static_cast<unsigned long long>(woke));
            }
        }
        if (threadsStarted > 0 || threadsEnded > 0) {
            std::printf(
                "    engine threads started: %d, ended: %d (a thread that ended is not "
                "counted after its last sample)\n",
                threadsStarted, threadsEnded);
        }
        if (!said.empty()) {
            std::printf("  the engine printed meanwhile:\n%s\n", said.c_str());
        }
        const bool met = engineTotal == 0 && threadsStarted == 0 && threadsEnded == 0;
        std::printf("goal: 0 wake-ups a second while idle (veltd: %.2f) -> %.2f %s\n",
                    veltdTotal / seconds, engineTotal / seconds, met ? "met" : "NOT met");
        staged.engine().send("quit");
        const auto status = staged.engine().process().waitFor(60s);
        if (status != 0) {
            return fail("the engine did not quit cleanly");
        }
        return met ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_engine_idle: %s\n", error.what());
        return 1;
    }
}
