// The support report: the time to collect its 28 items (the application's 22 and veltd's 6,
// merged and rendered with the date line) beside a shell script that runs the same tools with the
// same arguments one after another and reads the same files, in the same run (goal: within
// 1.2x; the tools dominate). Then the report's own part, without any tool: the file items, the
// merge that passes every real item through the secret filter again, and the rendering (goal:
// under 50 ms).
//
// Everything runs on this machine's tools (those it lacks are left out on both sides), against
// loopback only: ping and both curls go to 127.0.0.1 (the curls to a closed port), and the name
// checks, whose tool asks the resolver of /etc/resolv.conf whatever the name, run in a mount
// namespace of the bench's own where that file names a resolver on loopback (without the rights
// for one, the name checks are left out on both sides). So no query leaves the machine and no
// outside network's delays enter the figures. The files the
// report reads live in a temporary root (VELT_ROOT, XDG_DATA_HOME) with planted logs (secrets
// among their lines), crash reports and an OpenVPN log; the packet filter's tool is the build's
// velt-pfctl on that root (it only reads its state there). Before timing, the tool outputs that
// do not change between runs must be equal on both sides. Rounds alternate which side goes first;
// the spread of each side and of the per-round ratios is printed. Exits non-zero on a missed goal.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bench/paired.h"
#include "bench/spread.h"
#include "plat/task.h"
#include "velt/Diagnostics.h"
#include "velt/secret_filter.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr int kOwnPartRuns = 21;
constexpr double kGoalRatio = 1.2;
constexpr double kGoalOwnPartMs = 50;

// Keeps the optimiser from dropping a result.
volatile std::size_t sink;

// Single quotes for the shell.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

std::string command(const std::string& tool, const std::vector<std::string>& arguments) {
    std::string line = quoted(tool);
    for (const auto& a : arguments) {
        line += " " + quoted(a);
    }
    return line;
}

void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A section of the script: a line feed and "=== <name>" on a line (the previous output need not
// end with a line feed), then what the commands print.
void section(std::string& script, const std::string& name, const std::string& commands) {
    script += "printf '\\n=== %s\\n' " + quoted(name) + "\n" + commands + "\n";
}

// The script that does the report's work with the same tools, arguments and files.
std::string baselineScript(const velt::DiagnosticsSources& s) {
    const auto& t = s.tools;
    std::string script = "#!/bin/sh\n";
    const auto run = [](const std::string& tool, const std::vector<std::string>& args) {
        return tool.empty() ? std::string(":") : command(tool, args);
    };
    // The crash collector's account of the program's newest crash, else its newest core file.
    const auto lastCrash = [&t, &run](const std::string& folder, const std::string& program) {
        const std::string journal =
            t.coredumpctl.empty()
                ? std::string("false")
                : run(t.coredumpctl, {"--no-pager", "-1", "info", "COREDUMP_COMM=" + program}) +
                      " 2>/dev/null";
        return journal + " || { f=$(ls -t " + quoted(folder) + "/" +
               quoted("core." + program + ".") +
               "* 2>/dev/null | head -n 1); [ -n \"$f\" ] && stat -c '%n %s %Y' \"$f\"; }";
    };
    script += run(t.date, {"+%c %z"}) + "\n";
    section(script, "OS Version",
            "cat " + quoted(s.osReleasePath) + "; " + run(t.uname, {"-srvm"}));
    section(script, "wifi", run(t.nmcli, {"-t", "-f", "active,ssid,signal", "dev", "wifi"}));
    section(script, "DNS Check",
            run(t.host, {s.legacyWebHost}) + "; " + run(t.host, {s.captivePortalTestName()}) +
                "; " + run(t.host, {s.vpnTestHost}) + "; " + run(t.host, {s.platformWebHost}));
    section(script, "ping", run(t.ping, {"-i", "0.1", "-c", "10", "-w", "5", s.vpnTestHost}));
    section(script, "curl proxy",
            run(t.curl, {"-si", "-x", s.localProxyAddress, "-A", "'Velt Portal Agent'", "-m", "5",
                         s.captivePortalTestAddress()}));
    section(script, "curl", run(t.curl, {"-si", "-m", "5", s.captivePortalTestAddress()}));
    for (const auto* log : {&s.agentLog, &s.veltdLog, &s.veltvpnLog, &s.veltproxydLog}) {
        section(script, "log", "cat " + quoted(*log) + " 2>/dev/null");
    }
    section(script, "tun", "ls -d " + s.tunGlob + " 2>/dev/null");
    section(script, "ip addr", run(t.ip, {"addr"}));
    section(script, "ip route show table all", run(t.ip, {"route", "show", "table", "all"}));
    section(script, "resolvers",
            run(t.resolvectl, {"status"}) + " || cat " + quoted(s.resolverFile));
    section(script, "links", run(t.ip, {"-d", "-s", "link", "show"}));
    section(script, "lsmod", run(t.lsmod, {}));
    section(script, "agent crash", lastCrash(s.userCrashReports, "Quillon"));
    section(script, "Openvpn log", run(t.tail, {"-n", "500", s.openvpnLogPath}));
    section(
        script, "openvpn process",
        "p=$(cat " + quoted(s.openvpnPIDFile) + " 2>/dev/null); kill -0 \"${p:-0}\" 2>/dev/null");
    section(script, "pf rules", run(t.pfctl, {"-a", "*", "-s", "rules"}));
    section(script, "pf table",
            run(t.pfctl, {"-a", "com.veltguard", "-t", "permit_to", "-T", "show"}));
    // The journal, or the ring buffer when the journal cannot be read, as the report does.
    section(script, "kernel",
            "{ " +
                (t.journalctl.empty() ? std::string("false")
                                      : run(t.journalctl, {"-k", "-b", "-q", "--no-pager"})) +
                " || " + run(t.dmesg, {}) + "; } | grep -iE 'velt|\\btun[0-9]*\\b'");
    section(script, "veltd crash", lastCrash(s.localCrashReports, "veltd"));
    section(script, "veltproxyd crash", lastCrash(s.localCrashReports, "veltproxyd"));
    return script;
}

// The sections of the script's output by name.
std::map<std::string, std::string> sectionsOf(const std::string& output) {
    std::map<std::string, std::string> sections;
    constexpr std::string_view kMark = "\n=== ";
    std::size_t at = output.find(kMark);
    while (at != std::string::npos) {
        const std::size_t nameEnd = output.find('\n', at + kMark.size());
        if (nameEnd == std::string::npos) {
            break;
        }
        const std::size_t next = output.find(kMark, nameEnd);
        sections[output.substr(at + kMark.size(), nameEnd - at - kMark.size())] = output.substr(
            nameEnd + 1, (next == std::string::npos ? output.size() : next) - nameEnd - 1);
        at = next;
    }
    return sections;
}

// Gives this process (and the tools it starts) a resolver file of its own naming 127.0.0.1, in a
// mount namespace of its own; false when it cannot. Call it before any thread starts.
bool loopbackResolver(const fs::path& root) {
    const std::string file = (root / "resolv.conf").string();
    write(file, "nameserver 127.0.0.1\n");
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

std::string collect(const velt::DiagnosticsSources& sources) {
    velt::DiagnosticsUserFacts facts;
    facts.email = "user@quillon.example";
    facts.networkProfile = "<NetworkProfile>";
    velt::Diagnostics report = velt::Diagnostics::userItems(facts, sources);
    const auto system =
        velt::Diagnostics::fromValue(velt::Diagnostics::systemItems(sources).toValue(), sources);
    if (system) {
        report.addItemsFromDiagnostics(*system);
    }
    return report.report();
}

}  // namespace

int main() {
    const fs::path root =
        fs::temp_directory_path() / ("bench-diagnostics-" + std::to_string(::getpid()));
    fs::create_directories(root);
    ::setenv("VELT_ROOT", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);

    const bool namesOnLoopback = loopbackResolver(root);
    velt::DiagnosticsSources sources = velt::DiagnosticsSources::standard();
    if (!namesOnLoopback) {
        std::printf("no mount namespace of our own (not root?): the name checks are left out\n");
        sources.tools.host.clear();
    }
    sources.legacyWebHost = sources.captivePortalTestHost = "localhost";
    sources.vpnTestHost = sources.platformWebHost = "127.0.0.1";
    sources.captivePortalTestHost = "127.0.0.1:9";
    sources.localProxyAddress = "127.0.0.1:9";
    sources.tools.pfctl = VELT_PFCTL_PATH;
    sources.knownSecrets = {"device-token-0123456789"};

    // Logs of a busy day, with secrets among the lines; an OpenVPN log; crash reports.
    std::string log;
    for (int i = 0; log.size() < 200 * 1024; ++i) {
        log += "2026-12-15 07:00:00 +0000 step " + std::to_string(i) + " of the connection\n";
        if (i % 100 == 0) {
            log +=
                "2026-12-15 07:00:00 +0000 request {\"authToken\":\"device-token-0123456789\"} "
                "password=hunter2 <key>\\nsecret\\n</key>\n";
        }
    }
    for (const auto* path : {&sources.agentLog, &sources.veltdLog, &sources.veltvpnLog,
                             &sources.veltproxydLog, &sources.openvpnLogPath}) {
        write(*path, log);
    }
    write(sources.userCrashReports + "/core.Quillon.1000.b00t.4242.1765782000000000.zst",
          log.substr(0, 20000));
    write(sources.localCrashReports + "/core.veltd.0.b00t.4243.1765782000000000.zst",
          log.substr(0, 20000));
    const std::string scriptPath = (root / "baseline.sh").string();
    write(scriptPath, baselineScript(sources));
    ::chmod(scriptPath.c_str(), 0755);

    const auto runScript = [&] {
        plat::Task task("/bin/sh", {scriptPath});
        task.setStandardOutput(plat::Task::Stream::Pipe);
        task.setStandardError(plat::Task::Stream::Null);
        if (!task.launch()) {
            return std::string();
        }
        task.communicate();
        return task.standardOutput();
    };

    // The same work: the outputs that do not change between runs are equal on both sides.
    const velt::Diagnostics user = velt::Diagnostics::userItems({}, sources);
    const velt::Diagnostics system = velt::Diagnostics::systemItems(sources);
    const auto sections = sectionsOf(runScript());
    const auto item = [](const velt::Diagnostics& d, const std::string& key) {
        const auto it = d.items().find(key);
        return it == d.items().end() ? std::string() : it->second;
    };
    const auto part = [&sections](const std::string& name) {
        const auto it = sections.find(name);
        return it == sections.end() ? std::string() : it->second;
    };
    const std::vector<std::tuple<std::string, std::string, std::string>> compared{
        {"OS Version", item(user, "OS Version"), part("OS Version")},
        {"name checks", item(user, "DNS Check"), part("DNS Check")},
        {"routes", item(user, "ip route show table all"), part("ip route show table all")},
        {"modules", item(user, "lsmod"), part("lsmod")},
        {"OpenVPN log", item(system, "Openvpn log"),
         velt::redactSecrets(part("Openvpn log"), sources.knownSecrets)},
        {"packet filter", item(system, "Packet filter"),
         "Rules:\n\n" + part("pf rules") + "\n\n<permit_to>:\n\n" + part("pf table")},
    };
    bool same = true;
    for (const auto& [name, ours, theirs] : compared) {
        if (ours != theirs) {
            std::fprintf(stderr,
                         "bench_diagnostics: the %s differs between the report and the script "
                         "(%zu and %zu bytes)\n",
                         name.c_str(), ours.size(), theirs.size());
            if (std::getenv("BENCH_DIAGNOSTICS_DUMP") != nullptr) {
                write(std::string(std::getenv("BENCH_DIAGNOSTICS_DUMP")) + "/ours", ours);
                write(std::string(std::getenv("BENCH_DIAGNOSTICS_DUMP")) + "/theirs", theirs);
            }
            same = false;
        }
    }
    if (!same) {
        fs::remove_all(root);
        return 1;
    }
    std::printf("tools: %zu items of the application, %zu of veltd's on this machine\n",
                user.items().size(), system.items().size());

    const double ratio = bench::paired(
        "report (28 items) beside the shell script", kRounds, 1,
        [&] { sink = collect(sources).size(); }, [&] { sink = runScript().size(); }, kGoalRatio);

    // The report's own part: no tool runs.
    velt::DiagnosticsSources noTools = sources;
    noTools.tools = {};
    velt::Diagnostics full = user;
    full.addItemsFromDiagnostics(system);
    const plat::Value archive = full.toValue();
    std::vector<double> own;
    for (int i = 0; i < kOwnPartRuns; ++i) {
        const auto start = Clock::now();
        velt::Diagnostics d = velt::Diagnostics::userItems({}, noTools);
        d.addItemsFromDiagnostics(velt::Diagnostics::systemItems(noTools));
        if (auto merged = velt::Diagnostics::fromValue(archive, noTools)) {
            d.addItemsFromDiagnostics(*merged);
        }
        const std::string text = d.reportAfterDate("date");
        own.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (text.empty()) {
            return 1;
        }
    }
    const bench::Spread ownSpread = bench::spreadOf(own);
    std::printf("report's own part (files, filter over every item, merge, text), ms: %s\n",
                bench::describe(ownSpread, 3).c_str());
    std::printf("report's own part %.2f ms; goal under %.0f ms: %s\n", ownSpread.median,
                kGoalOwnPartMs, ownSpread.median < kGoalOwnPartMs ? "met" : "NOT met");

    fs::remove_all(root);
    return ratio <= kGoalRatio && ownSpread.median < kGoalOwnPartMs ? 0 : 1;
}
