// The packet-filter lock's cost at 100, 1,000 and 10,000 permitted entries, beside nftables doing
// the same by itself, each in a network namespace of its own. What the user waits for: the lock
// taking hold when they lock the interface (and a permitted host added or removed while locked).
// Goals at every size: the lock within 2x of loading the same rules with "nft -f"; adding (and
// removing) one entry within 2x of "nft add element" (and "delete element") alone.
//
// The system is veltd's own packet-filter code (PfManagerImpl over velt-pfctl): the start-up
// set-up and, per size, the entries in the table "permit_to"; then per round the lock on an
// interface (the tool runs "-E", "-s References" and the rule load, from the disabled filter), one
// entry added and removed while locked, and the release (unlock, reference given back), untimed,
// after which nftables must list the same ruleset as before the lock. The baseline namespace gets,
// per round, the table the lock made, loaded with "nft -f" from its own listing, then the same
// entry added and removed with "nft add element" / "nft delete element". After each step both
// tables must list the same. Rounds alternate which side goes first; the spread is printed beside
// each ratio, and the exit status is 1 when a goal is missed. Needs root; its namespaces go away
// with it and its files are removed at the end.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bench/spread.h"
#include "plat/paths.h"
#include "plat/task.h"
#include "velt/Logger.h"
#include "veltd/PfManagerImpl.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSizes[] = {100, 1000, 10000};
constexpr int kRounds = 25;
constexpr const char* kEntry = "198.51.100.7";
constexpr const char* kInterface = "en0";
const std::string kTable = "velt_pf_com_2eveltguard";
constexpr const char* kSet = "permit_5fto_v4";

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::optional<plat::Task::Result> run(const std::vector<std::string>& args,
                                      const std::string& input = {}) {
    return plat::Task::run(args.front(), {args.begin() + 1, args.end()}, input);
}

bool ok(const std::vector<std::string>& args, const std::string& input = {}) {
    const auto r = run(args, input);
    if (!r || r->status != 0) {
        std::fprintf(stderr, "bench_pf: %s failed: %s\n", args.front().c_str(),
                     r ? r->err.c_str() : "not started");
        return false;
    }
    return true;
}

// A network namespace of its own, made with unshare(); the thread (and what it starts) can move
// into it again later. It goes away with the process.
class Namespace {
  public:
    Namespace() {
        if (::unshare(CLONE_NEWNET) == 0) {
            fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        }
    }
    ~Namespace() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;
    bool valid() const { return fd_ >= 0; }
    bool enter() const { return ::setns(fd_, CLONE_NEWNET) == 0; }

  private:
    int fd_ = -1;
};

// The user "veltproxy" (which the lock rules name) as this process and its children see it: the
// bench runs in a mount namespace of its own with an overlay on /etc, in which the user is added
// when missing, so the machine's users stay as they are and other programs creating or removing
// that user (which replaces /etc/passwd) do not disturb the bench.
bool privateProxyUser(const std::string& folder) {
    const std::string upper = folder + "/etc-upper";
    const std::string work = folder + "/etc-work";
    std::filesystem::create_directories(upper);
    std::filesystem::create_directories(work);
    const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
        return false;
    }
    if (::getpwnam("veltproxy") == nullptr) {
        std::ofstream("/etc/passwd", std::ios::app)
            << "veltproxy:x:64999:64999::/nonexistent:/usr/sbin/nologin\n";
    }
    if (::getgrnam("veltproxy") == nullptr) {
        std::ofstream("/etc/group", std::ios::app) << "veltproxy:x:64999:\n";
    }
    return ::getpwnam("veltproxy") != nullptr;
}

// The table's listing. The baseline loads the system's own listing, so both list their sets in the
// same order.
std::string listing() {
    const auto r = run({"/usr/sbin/nft", "list", "table", "inet", kTable});
    return r ? r->out : "";
}

// The whole ruleset of the namespace the thread is in.
std::string ruleset() {
    const auto r = run({"/usr/sbin/nft", "list", "ruleset"});
    return r ? r->out : "";
}

// Times and what each side's table listed after the lock and after the add.
struct Series {
    std::vector<double> lock, add, remove;
    std::vector<std::string> locked, added;
};

// The system: lock, one entry in and out, release (untimed), after which nftables must hold what
// it held before the lock.
bool systemRound(const Namespace& ns, velt::PfManagerImpl& pf, const std::string& empty,
                 Series& out) {
    bool same = ns.enter();
    auto start = Clock::now();
    same = same && !pf.setLockedInterface(kInterface);
    out.lock.push_back(ms(Clock::now() - start));
    out.locked.push_back(listing());
    start = Clock::now();
    same = same && !pf.table().addHosts({kEntry});
    out.add.push_back(ms(Clock::now() - start));
    out.added.push_back(listing());
    start = Clock::now();
    same = same && !pf.table().removeHosts({kEntry});
    out.remove.push_back(ms(Clock::now() - start));
    same = same && listing() == out.locked.back();
    return same && !pf.setLockedInterface(std::nullopt) && !pf.setEnabled(false) &&
           ruleset() == empty;
}

// The baseline: the same rules loaded whole with "nft -f", the same entry in and out.
bool baselineRound(const Namespace& ns, const std::string& rules, Series& out) {
    bool same = ns.enter() && ok({"/usr/sbin/nft", "flush", "ruleset"});
    auto start = Clock::now();
    same = same && ok({"/usr/sbin/nft", "-f", "-"}, rules);
    out.lock.push_back(ms(Clock::now() - start));
    out.locked.push_back(listing());
    const std::string element = std::string("{ ") + kEntry + " }";
    start = Clock::now();
    same = same && ok({"/usr/sbin/nft", "add", "element", "inet", kTable, kSet, element});
    out.add.push_back(ms(Clock::now() - start));
    out.added.push_back(listing());
    start = Clock::now();
    same = same && ok({"/usr/sbin/nft", "delete", "element", "inet", kTable, kSet, element});
    out.remove.push_back(ms(Clock::now() - start));
    return same && listing() == out.locked.back();
}

void printRow(const char* what, const std::vector<double>& system,
              const std::vector<double>& baseline, const char* baselineName, bool& allMet) {
    const auto s = bench::spreadOf(system);
    const auto b = bench::spreadOf(baseline);
    const double ratio = s.median / b.median;
    allMet = allMet && ratio <= 2.0;
    std::printf(
        "%s\n  %-26s ms: %s\n  %-26s ms: %s\n  ratio of medians %.2fx (goal: within 2x) %s\n", what,
        baselineName, bench::describe(b).c_str(), "velt-pfctl (veltd's code)",
        bench::describe(s).c_str(), ratio, ratio <= 2.0 ? "met" : "NOT met");
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::printf("bench_pf: skipped (needs root for network namespaces and nftables)\n");
        return 0;
    }
    const char* tool = std::getenv("VELT_TOOL_PFCTL");
    if (tool == nullptr || !std::filesystem::exists(tool)) {
        ::setenv("VELT_TOOL_PFCTL", QUILLON_PFCTL_BINARY, 1);
    }
    char pattern[] = "/tmp/quillon-bench-pf-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const std::string root = pattern;
    std::filesystem::create_directories(root + "/etc");
    std::ofstream(root + "/etc/pf.conf")
        << "scrub-anchor \"com.apple/*\"\nanchor \"com.apple/*\"\n";
    ::setenv("VELT_ROOT", root.c_str(), 1);
    plat::Paths::setRoot(root);
    if (!privateProxyUser(root)) {
        std::perror("bench_pf: a mount namespace of its own");
        return 1;
    }
    int status = 1;
    {
        Namespace system;
        Namespace baseline;
        velt::Logger logger("com.orvale.velt.veltd", root + "/veltd.log");
        velt::PfManagerImpl pf(velt::makePfctlTaskRunner(), logger);
        std::vector<std::string> entries;
        for (int i = 0; i < kSizes[std::size(kSizes) - 1]; ++i) {
            // Odd addresses in 10.0.0.0/8: no two touch, so each is an element of its own.
            const int a = 2 * i + 1;
            entries.push_back("10." + std::to_string(a >> 16) + "." +
                              std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255));
        }
        bool same = system.valid() && baseline.valid() && system.enter() && !pf.initPacketFilter();
        const std::string empty = same ? ruleset() : std::string();
        bool allMet = true;
        for (const int size : kSizes) {
            same = same && system.enter() && !pf.table().flush() &&
                   !pf.table().addHosts({entries.begin(), entries.begin() + size});
            // Untimed: the rules the lock makes, as "nft -f" reads them ("nft list" writes them
            // so), and a first check that a release leaves nftables as it found it.
            const auto rules = same && !pf.setLockedInterface(kInterface)
                                   ? run({"/usr/sbin/nft", "list", "table", "inet", kTable})
                                   : std::nullopt;
            same = same && rules && !pf.setLockedInterface(std::nullopt) && !pf.setEnabled(false) &&
                   ruleset() == empty;
            Series sys, base;
            for (int round = 0; round < kRounds && same; ++round) {
                // Rounds alternate which side goes first, so neither always meets a warm cache.
                const bool systemFirst = round % 2 == 0;
                for (int side = 0; side < 2 && same; ++side) {
                    same = (side == 0) == systemFirst ? systemRound(system, pf, empty, sys)
                                                      : baselineRound(baseline, rules->out, base);
                }
                same = same && sys.locked.back() == base.locked.back() &&
                       sys.added.back() == base.added.back();
                if (!same) {
                    std::fprintf(stderr,
                                 "bench_pf: %d entries, round %d: the system and nftables alone "
                                 "differ\n",
                                 size, round);
                }
            }
            if (!same) {
                break;
            }
            std::printf(
                "packet filter at %d permitted entries, %d rounds (both sides listed the same "
                "table after every step; the release left nftables as before the lock)\n",
                size, kRounds);
            printRow("the lock, from the filter disabled", sys.lock, base.lock,
                     "nft -f of the same rules", allMet);
            printRow("one entry added", sys.add, base.add, "nft add element", allMet);
            printRow("one entry removed", sys.remove, base.remove, "nft delete element", allMet);
        }
        if (same) {
            status = allMet ? 0 : 1;
            if (!allMet) {
                std::printf("bench_pf: a goal was NOT met\n");
            }
        } else {
            std::fprintf(stderr, "bench_pf: stopped: the two sides did not list the same\n");
        }
        // The filter is released with the namespaces; the state goes with the root.
        system.enter();
        pf.setLockedInterface(std::nullopt);
        pf.setEnabled(false);
    }
    std::filesystem::remove_all(root);
    return status;
}
