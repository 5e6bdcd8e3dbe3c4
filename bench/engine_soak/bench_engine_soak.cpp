// The engine's memory over many connections (goal: resident memory growing by less than 0.1 MiB
// per 100 connect/disconnect cycles once the first 100 are done). quillon-engine runs as the
// application runs it, against the real veltd and OpenVPN in network namespaces (the tunnel
// bench's setting), the service emulator and a private session bus with a Secret Service and a
// notification service: it installs the helpers into the temporary root, signs in, refreshes,
// then connects and disconnects `cycles` times. Its resident memory (VmRSS, and the anonymous part
// RssAnon that the heap lives in) is read from /proc after every `window` cycles, with the engine
// settled on "off". The first window is the warm-up (caches, the allocator's arenas, the TLS
// sessions); the goal holds for the growth after it, printed per window with its spread, and as
// a straight line fitted through the samples after the warm-up, for both figures.
//
// Bounded in time: a cycle takes about 2 s (the controller's pause before it starts OpenVPN), so
// the default 500 cycles take about 20 minutes; every command has a time-out of its own.
//
//   bench_engine_soak [cycles (500)] [window (100)] [--under "<profiler command>"]
//
// --under runs the engine under a heap profiler for analysis (e.g. "heaptrack -o /tmp/soak");
// the resident figures then include the profiler's own. Needs root.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/spread.h"
#include "bench/staged_engine.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kGoalMiBPer100 = 0.1;

struct Options {
    int cycles = 500;
    int window = 100;
    std::string under;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    std::vector<std::string> numbers;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--under" && i + 1 < argc) {
            options.under = argv[++i];
        } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
            numbers.push_back(arg);
        } else {
            return std::nullopt;
        }
    }
    if (numbers.size() > 2) {
        return std::nullopt;
    }
    if (!numbers.empty()) {
        options.cycles = std::stoi(numbers[0]);
    }
    if (numbers.size() == 2) {
        options.window = std::stoi(numbers[1]);
    }
    if (options.cycles < 1 || options.window < 1 || options.window > options.cycles) {
        return std::nullopt;
    }
    return options;
}

// A field of /proc/<pid>/status in KiB; nullopt when the process is gone.
std::optional<long> statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return std::nullopt;
}

struct Sample {
    int cycles = 0;
    double rssMiB = 0;
    double anonMiB = 0;
};

// The slope of the least-squares line through (cycles, value), per 100 cycles.
double slopePer100(const std::vector<Sample>& samples, double Sample::*value) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& s : samples) {
        n += 1;
        sx += s.cycles;
        sy += s.*value;
        sxx += static_cast<double>(s.cycles) * s.cycles;
        sxy += s.cycles * (s.*value);
    }
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d * 100.0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: bench_engine_soak [cycles (500)] [window (100)] [--under "
                     "\"<profiler command>\"]\n");
        return 2;
    }
    if (const auto reason = bench::stagingUnusableReason(); !reason.empty()) {
        std::printf("bench_engine_soak: skipped (%s)\n", reason.c_str());
        return 0;
    }
    try {
        bench::StagedEngine staged("soak-target", options->under);
        auto& engine = staged.engine();
        auto fail = [&](const std::string& what) {
            std::fprintf(stderr, "bench_engine_soak: %s\n--- engine (last lines) ---\n%s\n",
                         what.c_str(), staged.diagnostics().c_str());
            return 1;
        };
        if (!staged.signIn() || !staged.run("connect Test server", "connect") ||
            !staged.run("disconnect", "disconnect")) {
            return fail("the first connection failed");
        }
        const auto pid = engine.enginePid();
        if (!pid) {
            return fail("the engine's process was not found");
        }
        auto sample = [&](int cycles) -> std::optional<Sample> {
            const auto rss = statusKiB(*pid, "VmRSS");
            const auto anon = statusKiB(*pid, "RssAnon");
            if (!rss || !anon) {
                return std::nullopt;
            }
            return Sample{cycles, *rss / 1024.0, *anon / 1024.0};
        };

        std::printf(
            "engine soak: %d connect/disconnect cycles through quillon-engine, veltd and "
            "OpenVPN; resident memory every %d cycles%s\n",
            options->cycles, options->window,
            options->under.empty() ? "" : (" (under " + options->under + ")").c_str());
        std::vector<Sample> samples;
        std::vector<double> cycleSeconds;
        const auto first = sample(0);
        if (!first) {
            return fail("the engine ended");
        }
        samples.push_back(*first);
        std::printf("  cycles %4d: VmRSS %7.2f MiB, RssAnon %7.2f MiB\n", 0, first->rssMiB,
                    first->anonMiB);
        std::fflush(stdout);
        for (int cycle = 1; cycle <= options->cycles; ++cycle) {
            const auto start = Clock::now();
            if (!staged.run("connect", "connect", 60s)) {
                return fail("connection " + std::to_string(cycle) + " failed");
            }
            if (!staged.run("disconnect", "disconnect", 60s)) {
                return fail("disconnection " + std::to_string(cycle) + " failed");
            }
            cycleSeconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            if (cycle % options->window == 0) {
                const auto s = sample(cycle);
                if (!s) {
                    return fail("the engine ended");
                }
                const auto& before = samples.back();
                std::printf(
                    "  cycles %4d: VmRSS %7.2f MiB (%+.3f), RssAnon %7.2f MiB (%+.3f); cycle s: "
                    "%s\n",
                    cycle, s->rssMiB, s->rssMiB - before.rssMiB, s->anonMiB,
                    s->anonMiB - before.anonMiB,
                    bench::describe(bench::spreadOf(std::vector<double>(
                                        cycleSeconds.end() - options->window, cycleSeconds.end())),
                                    2)
                        .c_str());
                std::fflush(stdout);
                samples.push_back(*s);
            }
        }
        engine.send("quit");
        const auto status = engine.process().waitFor(60s);

        // Growth per 100 cycles after the warm-up window: per window, and the fitted line.
        std::vector<double> rssGrowth, anonGrowth;
        const double scale = 100.0 / options->window;
        for (std::size_t i = 2; i < samples.size(); ++i) {
            rssGrowth.push_back((samples[i].rssMiB - samples[i - 1].rssMiB) * scale);
            anonGrowth.push_back((samples[i].anonMiB - samples[i - 1].anonMiB) * scale);
        }
        const std::vector<Sample> settled(samples.begin() + 1, samples.end());
        std::printf("  the warm-up (first %d cycles): VmRSS %+.3f MiB\n", options->window,
                    samples.size() > 1 ? samples[1].rssMiB - samples[0].rssMiB : 0.0);
        if (settled.size() < 2) {
            std::printf("  too few windows after the warm-up for a growth figure\n");
            return status == 0 ? 0 : fail("the engine did not quit cleanly");
        }
        const double rssSlope = slopePer100(settled, &Sample::rssMiB);
        const double anonSlope = slopePer100(settled, &Sample::anonMiB);
        std::printf(
            "  growth after the warm-up, MiB per 100 cycles, per window: VmRSS %s; "
            "RssAnon %s\n",
            bench::describe(bench::spreadOf(rssGrowth), 3).c_str(),
            bench::describe(bench::spreadOf(anonGrowth), 3).c_str());
        std::printf(
            "  fitted line through the %zu samples after the warm-up: VmRSS %+.3f, "
            "RssAnon %+.3f MiB per 100 cycles\n",
            settled.size(), rssSlope, anonSlope);
        std::printf("  cycle s over the run: %s\n",
                    bench::describe(bench::spreadOf(cycleSeconds), 2).c_str());
        // VmRSS also counts the pages of the mapped libraries, which the kernel drops and reads
        // back as the machine's other work needs memory: a fall there can hide a growth of the
        // engine's own memory, so both lines must stay under the goal.
        const bool met = rssSlope < kGoalMiBPer100 && anonSlope < kGoalMiBPer100;
        std::printf(
            "growth per 100 cycles after the first %d: VmRSS %+.3f, RssAnon %+.3f MiB; goal: "
            "under %.1f MiB each: %s\n",
            options->window, rssSlope, anonSlope, kGoalMiBPer100, met ? "met" : "NOT met");
        if (status != 0) {
            return fail("the engine did not quit cleanly");
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_engine_soak: %s\n", error.what());
        return 1;
    }
    return 0;
}
