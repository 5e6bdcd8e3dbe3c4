// The application's engine started as the application starts it (EngineApplication and its
// AppDelegate: defaults, synced preferences, data store, region manager, controller and its
// bindings, network monitor, management server), timed from the process's start to its ready
// line, beside the same program started in its minimal mode (the same libraries loaded, nothing
// started): engine_startup_app. Both print the same ready line, which is checked before
// timing; rounds alternate which starts first. The engine's resident memory once ready is printed
// too. Ready: the start-up ran and the status the user sees has settled (off, with its label;
// signed in when the setting is).
//
// Two settings:
// - signed out: each process runs in a temporary home of its own with a private configuration
//   store, no veltd (its socket path names nothing) and no desktop bus; the helpers are taken as
//   installed.
// - signed in (needs root; skipped with a message without it): the setting the user has after
//   signing in once, staged as the demo stages it: the helpers installed by the application into
//   a temporary root and started from their units (veltd running), the keyring and the
//   notification service on a private session bus, the service emulator, the device signed in and
//   refreshed by quillon-engine. The engine is wired as the application wires it (the shared link
//   to veltd, the helper check, the desktop's notices, the credentials in the keyring). Its
//   minimal start also loads the HTTP library, which the engine's start-up refresh needs before
//   it is ready; the shared objects both have loaded when ready are checked equal.
//
//   bench_engine_startup [signed-out|signed-in] (both by default)
//   bench_engine_startup signed-in --under "<command>"   one signed-in start run under a profiler
//                                                          ("strace -f -r -o <file>", "perf record
//                                                          -g -o <file>"), its time printed

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/spread.h"
#include "bench/staged_engine.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kReady = "ready";

struct Run {
    double msToReady = 0;
    std::string line;
    long residentKiB = -1;
    // What the program (or the profiler it ran under) wrote on its standard error.
    std::string errors;
    // The "libs ..." line: the shared objects it had loaded when ready.
    std::string libraries;
};

// Starts `program` in `mode` with `environment` added; the time to its first line. Exits the
// bench when the program fails.
Run launch(const std::string& program, const std::string& mode,
           const std::vector<std::string>& environment, const std::string& under = {}) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) {
        std::perror("pipe");
        std::exit(2);
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (const auto& entry : environment) {
            const auto equals = entry.find('=');
            ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        if (!under.empty()) {
            const std::string command = "exec " + under + " \"$0\" \"$1\"";
            ::execl("/bin/sh", "sh", "-c", command.c_str(), program.c_str(), mode.c_str(),
                    static_cast<char*>(nullptr));
        }
        ::execl(program.c_str(), program.c_str(), mode.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Run run;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
        run.line += c;
    }
    run.msToReady =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::string errors;
    while (::read(err[0], &c, 1) == 1) {
        errors += c;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(out[0]);
    ::close(err[0]);
    if (const auto at = errors.find("rss "); at != std::string::npos) {
        run.residentKiB = std::strtol(errors.c_str() + at + 4, nullptr, 10);
    }
    run.errors = errors;
    if (const auto at = errors.find("libs"); at != std::string::npos) {
        run.libraries = errors.substr(at, errors.find('\n', at) - at);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (%d): %s\n", mode.c_str(), status, errors.c_str());
        std::exit(1);
    }
    return run;
}

// A temporary home of its own for each signed-out run.
class FreshHome {
  public:
    FreshHome() {
        char folder[] = "/tmp/bench-engine-XXXXXX";
        if (!::mkdtemp(folder)) {
            std::perror("mkdtemp");
            std::exit(2);
        }
        path_ = folder;
        for (const auto& [name, sub] :
             {std::pair{"XDG_DATA_HOME", "/data"}, std::pair{"XDG_CONFIG_HOME", "/config"},
              std::pair{"XDG_STATE_HOME", "/state"}, std::pair{"XDG_RUNTIME_DIR", "/run"}}) {
            ::mkdir((path_ + sub).c_str(), 0700);
            environment_.push_back(std::string(name) + "=" + path_ + sub);
        }
        environment_.push_back("BENCH_ENGINE_HOME=" + path_);
    }
    ~FreshHome() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    FreshHome(const FreshHome&) = delete;
    FreshHome& operator=(const FreshHome&) = delete;
    const std::vector<std::string>& environment() const { return environment_; }

  private:
    std::string path_;
    std::vector<std::string> environment_;
};

struct Goals {
    double ratio = 0;
    double residentMiB = 0;
};

// Paired rounds of the engine's start and the minimal start, alternating which goes first.
// Prints the figures; true when both goals are met. `sameLibraries`: the two must also have
// loaded the same shared objects when ready.
bool measure(const char* setting, int rounds, const std::function<Run()>& engine,
             const std::function<Run()>& minimal, Goals goals, bool sameLibraries) {
    // Both give the same line before anything is timed.
    const auto engineRun = engine();
    const auto minimalRun = minimal();
    if (engineRun.line != kReady || minimalRun.line != kReady) {
        std::fprintf(stderr, "%s: outputs differ: engine \"%s\", minimal \"%s\"\n", setting,
                     engineRun.line.c_str(), minimalRun.line.c_str());
        return false;
    }
    if (sameLibraries && engineRun.libraries != minimalRun.libraries) {
        std::fprintf(stderr, "%s: loaded libraries differ:\n  engine:  %s\n  minimal: %s\n",
                     setting, engineRun.libraries.c_str(), minimalRun.libraries.c_str());
        return false;
    }
    std::vector<double> engineMs;
    std::vector<double> minimalMs;
    std::vector<double> ratios;
    std::vector<double> residentMiB;
    for (int round = 0; round < rounds; ++round) {
        Run system;
        Run baseline;
        if (round % 2 == 0) {
            system = engine();
            baseline = minimal();
        } else {
            baseline = minimal();
            system = engine();
        }
        engineMs.push_back(system.msToReady);
        minimalMs.push_back(baseline.msToReady);
        ratios.push_back(system.msToReady / baseline.msToReady);
        residentMiB.push_back(static_cast<double>(system.residentKiB) / 1024.0);
    }
    const double ratio = bench::median(engineMs) / bench::median(minimalMs);
    const double resident = bench::median(residentMiB);
    std::printf(
        "%s: engine start to ready status: %s ms; minimal start of the same program: %s ms\n",
        setting, bench::describe(bench::spreadOf(engineMs)).c_str(),
        bench::describe(bench::spreadOf(minimalMs)).c_str());
    std::printf("%s: ratio %.2fx (per-round ratio %s); goal <= %.0fx: %s\n", setting, ratio,
                bench::describe(bench::spreadOf(ratios), 2).c_str(), goals.ratio,
                ratio <= goals.ratio ? "met" : "NOT met");
    std::printf("%s: engine resident memory when ready (%zu starts): %s MiB; goal < %.0f MiB: %s\n",
                setting, residentMiB.size(), bench::describe(bench::spreadOf(residentMiB)).c_str(),
                goals.residentMiB, resident < goals.residentMiB ? "met" : "NOT met");
    return ratio <= goals.ratio && resident < goals.residentMiB;
}

bool signedOut(const std::string& program) {
    const auto start = [&](const char* mode) {
        FreshHome home;
        return launch(program, mode, home.environment());
    };
    return measure(
        "signed out", 20, [&] { return start("--engine"); }, [&] { return start("--minimal"); },
        {3.0, 40.0}, false);
}

// veltd runs when the engine starts, as after the user's earlier session: what the last quit told
// to leave has left, the service manager listens again, and a connection has started veltd.
void startVeltd(bench::StagedEngine& staged) {
    auto& session = staged.session();
    // The sign-in's engine installed the helpers, and veltd ran for it.
    if (!session.installedHelpersEnabled()) {
        throw std::runtime_error("the helpers were not installed:\n" + staged.diagnostics());
    }
    (void)session.veltd().waitFor(5s);
    session.startInstalledHelpers();
    const std::string socketPath = session.root() + "/var/run/com.orvale.velt.veltd.socket";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot connect to veltd's socket " + socketPath);
    }
    const pid_t pid = session.veltd().pid();
    const bool running = testsupport::waitFor(
        [&] { return bench::processNamed(pid, "veltd").has_value(); }, 10s, 2ms);
    ::close(fd);
    if (!running) {
        throw std::runtime_error("veltd did not start:\n" + staged.diagnostics());
    }
}

// `under`: one start only, run under that command (a profiler), its time printed.
int signedIn(const std::string& program, const std::string& under) {
    if (::geteuid() != 0) {
        std::printf("signed in: skipped (needs root: network namespaces, installs)\n");
        return 0;
    }
    if (const auto reason = e2e::VeltdSession::unusableReason(); !reason.empty()) {
        std::printf("signed in: skipped (%s)\n", reason.c_str());
        return 0;
    }
    try {
        bench::StagedEngine staged("startup-target", "");
        if (!staged.signIn()) {
            std::fprintf(stderr, "signed in: the sign-in failed\n%s\n",
                         staged.diagnostics().c_str());
            return 1;
        }
        staged.engine().send("quit");
        if (staged.engine().process().waitFor(60s) != 0) {
            std::fprintf(stderr, "signed in: quillon-engine did not quit cleanly\n%s\n",
                         staged.diagnostics().c_str());
            return 1;
        }
        auto environment = staged.environment();
        environment.push_back("VELT_BUNDLE_ROOT=" + e2e::VeltdSession::buildBundlePath() +
                              "/Contents");
        const auto start = [&](const char* mode) {
            startVeltd(staged);
            return launch(program, mode, environment);
        };
        if (!under.empty()) {
            startVeltd(staged);
            const auto run = launch(program, "--signed-in-engine", environment, under);
            std::printf("%s\nsigned in, under \"%s\": %.1f ms to \"%s\"\n", run.errors.c_str(),
                        under.c_str(), run.msToReady, run.line.c_str());
            return 0;
        }
        const bool met = measure(
            "signed in", 30, [&] { return start("--signed-in-engine"); },
            [&] { return start("--minimal-http"); }, {2.0, 32.0}, true);
        return met ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "signed in: %s\n", error.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const std::string mode = arguments.empty() ? "" : arguments[0];
    const bool profile = arguments.size() == 3 && mode == "signed-in" && arguments[1] == "--under";
    if ((arguments.size() > 1 && !profile) ||
        (!mode.empty() && mode != "signed-out" && mode != "signed-in")) {
        std::fprintf(stderr,
                     "usage: bench_engine_startup [signed-out|signed-in [--under <command>]]\n");
        return 2;
    }
    std::printf("load: %s", fixture::readFile("/proc/loadavg").c_str());
    const std::string program = ENGINE_STARTUP_APP;
    bool met = true;
    if (mode.empty() || mode == "signed-out") {
        met = signedOut(program) && met;
    }
    if (mode.empty() || mode == "signed-in") {
        met = signedIn(program, profile ? arguments[2] : "") == 0 && met;
    }
    std::printf("load: %s", fixture::readFile("/proc/loadavg").c_str());
    return met ? 0 : 1;
}
