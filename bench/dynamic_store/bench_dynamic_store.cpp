// Cross-process latency from a configuration-store write to the watching processes' change
// reports, with 1 and with 50 watching processes, beside a baseline doing the same work by hand.
//
// The store: the writer sets one key ({"Router": <round>}); each watcher is a process with a
// session watching that key as a run-loop source, as the network monitor has; its callout reads
// the value back and reports the round it read.
// The baseline: the writer writes the very bytes the store writes for that value to a file in a
// side folder and renames it over the key's file; each watcher is a process with a bare inotify
// watch on the folder that, on the rename, reads the file, decodes it with the same codec and
// reports the round it read.
//
// The bytes are taken from the store before anything is timed, and every round is checked: both
// sides must give every watcher every round in order, and the store's file must hold the
// baseline's bytes. The two sides' watchers wait side by side and their rounds alternate, and
// which side writes first alternates too, so both see the same state of the machine. Figures per
// row: the time from the start of the write until the last watcher's report, and the writer's own
// time for the write, each with its spread. Goals: with one watcher, a median under 5 ms; with 50
// watchers, the last report's median under 1 ms. Watchers run as user "nobody" when started as root
// (their inotify instances then do not count against root's limit, which other programs on the
// machine share).

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/spread.h"
#include "plat/dynamic_store.h"
#include "plat/run_loop.h"

namespace {

constexpr const char* kKey = "State:/Network/Global/IPv4";
constexpr int kRounds = 400;

std::int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// What a watcher reports: who, which round it read, and when. Written in one write() to a pipe
// that all watchers share (atomic: smaller than PIPE_BUF).
struct Report {
    std::int32_t watcher;
    std::int32_t round;  // -1: ready
    std::int64_t time;
};

plat::Value valueOfRound(int round) {
    return plat::Value(plat::Value::Dict{{"Router", plat::Value(round)}});
}

// The round in a store value, -2 when it holds none.
int roundOf(const std::optional<plat::Value>& value) {
    const plat::Value* router = value ? value->find("Router") : nullptr;
    return router && router->asInt() ? static_cast<int>(*router->asInt()) : -2;
}

void report(int fd, int watcher, int round) {
    const Report r{watcher, round, nowNs()};
    if (::write(fd, &r, sizeof r) != sizeof r) {
        ::_exit(3);
    }
}

// Drops root for the watcher processes (see the header).
void becomeNobody() {
    if (::geteuid() != 0) {
        return;
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0) {
        ::_exit(4);
    }
}

// The store's watcher: a session on the run loop; reads the value back in its callout.
[[noreturn]] void storeWatcher(const std::string& folder, int out, int id) {
    plat::DynamicStoreOptions options;
    options.directory = folder;
    plat::RunLoop& loop = plat::RunLoop::current();
    int received = 0;
    plat::DynamicStore watcher(
        "watcher",
        [&](plat::DynamicStore& store, const std::vector<std::string>&) {
            report(out, id, roundOf(store.copyValue(kKey)));
            if (++received == kRounds) {
                loop.stop();
            }
        },
        options);
    watcher.setNotificationKeys({kKey}, {});
    auto source = watcher.createRunLoopSource();
    source->schedule(loop);
    report(out, id, -1);
    loop.run(plat::kDefaultRunLoopMode, plat::seconds(120));
    ::_exit(0);
}

// The baseline's watcher: a bare inotify watch; reads and decodes the file on each rename.
[[noreturn]] void rawWatcher(const std::string& folder, const std::string& fileName, int out,
                             int id) {
    const int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO) < 0) {
        ::_exit(5);
    }
    report(out, id, -1);
    const std::string path = folder + "/" + fileName;
    alignas(inotify_event) char buffer[4096];
    std::string text;
    for (int received = 0; received < kRounds;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            ::_exit(6);
        }
        bool changed = false;
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            changed = changed || (event->len > 0 && fileName == event->name);
            p += sizeof(inotify_event) + event->len;
        }
        if (!changed) {
            continue;
        }
        const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char bytes[512];
        const ssize_t size = file < 0 ? -1 : ::read(file, bytes, sizeof bytes);
        if (file >= 0) {
            ::close(file);
        }
        text.assign(bytes, size > 0 ? static_cast<std::size_t>(size) : 0);
        const auto document = plat::fromJson(text);
        const plat::Value* value = document ? document->find("value") : nullptr;
        report(out, id, roundOf(value ? std::optional(*value) : std::nullopt));
        ++received;
    }
    ::_exit(0);
}

struct Series {
    std::vector<double> lastReportUs;  // write start to the last watcher's report
    std::vector<double> writeUs;       // the writer's own time
};

// One side of the comparison: `watchers` processes made by `watcher(out, id)`, written to by
// `write(round)`; `check(round)` runs once a round's reports are in.
class Side {
  public:
    Side(int watchers, const std::function<void(int out, int id)>& watcher,
         std::function<bool(int round)> write, std::function<bool(int round)> check)
        : watchers_(watchers),
          write_(std::move(write)),
          check_(std::move(check)),
          nextRound_(static_cast<std::size_t>(watchers), 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ok_ = false;
            return;
        }
        for (int id = 0; id < watchers; ++id) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(fds[0]);
                becomeNobody();
                watcher(fds[1], id);
            }
            children_.push_back(pid);
        }
        ::close(fds[1]);
        in_ = fds[0];
        Report r{};
        for (int i = 0; i < watchers && ok_; ++i) {
            ok_ = readReport(r) && r.round == -1;
        }
    }
    ~Side() {
        ::close(in_);
        for (pid_t pid : children_) {
            if (!ok_) {
                ::kill(pid, SIGKILL);
            }
            ::waitpid(pid, nullptr, 0);
        }
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    // One write and its reports; false (for good) once a watcher missed or misread a round.
    bool round(int round) {
        if (!ok_) {
            return false;
        }
        const std::int64_t start = nowNs();
        ok_ = write_(round);
        const std::int64_t written = nowNs();
        std::int64_t last = 0;
        Report r{};
        for (int i = 0; i < watchers_ && ok_; ++i) {
            ok_ = readReport(r) && r.watcher >= 0 && r.watcher < watchers_ &&
                  r.round == nextRound_[static_cast<std::size_t>(r.watcher)]++ && r.round == round;
            last = std::max(last, r.time);
        }
        ok_ = ok_ && check_(round);
        series_.lastReportUs.push_back(static_cast<double>(last - start) / 1e3);
        series_.writeUs.push_back(static_cast<double>(written - start) / 1e3);
        return ok_;
    }
    const Series& series() const { return series_; }

  private:
    bool readReport(Report& r) {
        pollfd pfd{in_, POLLIN, 0};
        return ::poll(&pfd, 1, 10000) == 1 && ::read(in_, &r, sizeof r) == sizeof r;
    }

    const int watchers_;
    std::function<bool(int)> write_;
    std::function<bool(int)> check_;
    std::vector<int> nextRound_;
    std::vector<pid_t> children_;
    int in_ = -1;
    bool ok_ = true;
    Series series_;
};

bool writeFile(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && ok;
}

std::string readFile(const std::string& path) {
    std::string text(4096, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd < 0 ? 0 : ::read(fd, text.data(), text.size());
    if (fd >= 0) {
        ::close(fd);
    }
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

void printRow(const char* label, const Series& s) {
    const auto last = bench::spreadOf(s.lastReportUs);
    const auto write = bench::spreadOf(s.writeUs);
    std::printf("  %-9s last report us: %s\n", label, bench::describe(last).c_str());
    std::printf("  %-9s writer's own us: %s\n", "", bench::describe(write).c_str());
}

}  // namespace

int main() {
    // In memory, as /run is on an installed system.
    char pattern[] = "/dev/shm/bench-scstore-XXXXXX";
    if (::mkdtemp(pattern) == nullptr || ::chmod(pattern, 0755) != 0) {
        return 1;
    }
    const std::string root = pattern;
    const std::string storeFolder = root + "/scstore";
    const std::string rawFolder = root + "/raw";
    const std::string sideFolder = root + "/side";
    for (const auto& folder : {storeFolder, rawFolder, sideFolder}) {
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
    }
    struct Cleanup {
        std::string root;
        ~Cleanup() { std::filesystem::remove_all(root); }
    } cleanup{root};

    plat::DynamicStoreOptions options;
    options.directory = storeFolder;
    plat::DynamicStore writer("writer", {}, options);
    const std::string fileName = *plat::DynamicStore::fileNameForKey(kKey);

    // The bytes the store writes for a round, taken from the store itself.
    std::vector<std::string> bytes;
    for (int round = 0; round < kRounds; ++round) {
        writer.setValue(kKey, valueOfRound(round));
        bytes.push_back(readFile(storeFolder + "/" + fileName));
    }
    writer.removeValue(kKey);
    if (bytes.front().empty() || plat::fromJson(bytes.front())->find("value") == nullptr ||
        *plat::fromJson(bytes.front())->find("value") != valueOfRound(0)) {
        std::fprintf(stderr, "the store's file does not hold its value\n");
        return 1;
    }

    bool allMet = true;
    std::printf("store write -> watching processes' reports, %d rounds per row\n", kRounds);
    for (int watchers : {1, 50}) {
        // Each round's file must hold the same bytes in both.
        auto holdsRound = [&](const std::string& folder) {
            return [&, folder](int round) {
                return readFile(folder + "/" + fileName) == bytes[static_cast<std::size_t>(round)];
            };
        };
        // Both sides' watchers wait side by side; their rounds alternate, so both see the same
        // state of the machine.
        Side baseline(
            watchers, [&](int out, int id) { rawWatcher(rawFolder, fileName, out, id); },
            [&](int round) {
                const std::string side = sideFolder + "/" + fileName;
                return writeFile(side, bytes[static_cast<std::size_t>(round)]) &&
                       ::rename(side.c_str(), (rawFolder + "/" + fileName).c_str()) == 0;
            },
            holdsRound(rawFolder));
        Side store(
            watchers, [&](int out, int id) { storeWatcher(storeFolder, out, id); },
            [&](int round) { return writer.setValue(kKey, valueOfRound(round)); },
            holdsRound(storeFolder));
        for (int round = 0; round < kRounds; ++round) {
            // Odd rounds write to the store first, so neither side always follows the other.
            const char* failed = nullptr;
            auto run = [&](Side& side, const char* name) {
                if (failed == nullptr && !side.round(round)) {
                    failed = name;
                }
            };
            if (round % 2 == 0) {
                run(baseline, "baseline");
                run(store, "store");
            } else {
                run(store, "store");
                run(baseline, "baseline");
            }
            if (failed != nullptr) {
                std::fprintf(stderr, "%d watchers: the %s did not give every watcher round %d\n",
                             watchers, failed, round);
                return 1;
            }
        }
        writer.removeValue(kKey);
        const auto b = bench::spreadOf(baseline.series().lastReportUs);
        const auto s = bench::spreadOf(store.series().lastReportUs);
        const double goalUs = watchers == 1 ? 5000 : 1000;
        const bool met = s.median < goalUs;
        allMet = allMet && met;
        std::printf("%d watcher%s (every watcher read every round in order, from the same bytes)\n",
                    watchers, watchers == 1 ? "" : "s");
        printRow("baseline", baseline.series());
        printRow("store", store.series());
        std::printf(
            "%d watcher%s, the store's last report: median %.0f us, %.2fx the baseline's; "
            "goal: median under %.0f us: %s\n",
            watchers, watchers == 1 ? "" : "s", s.median, s.median / b.median, goalUs,
            met ? "met" : "NOT met");
    }
    return allMet ? 0 : 1;
}
