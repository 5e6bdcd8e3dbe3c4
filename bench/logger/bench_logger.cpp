// Throughput of the logger against the baseline: the same lines reaching the same two sinks by
// hand. Every production line goes to the log file and, as one syslog datagram, to the system
// log; the baseline does exactly that with lines and datagrams formatted in advance: write(2) of
// the file line on an O_APPEND descriptor and sendto(2) of the datagram. Goal: the logger within 2x
// of the baseline.
//
// The system log is a datagram socket of the bench's own at <root>/dev/log (VELT_ROOT points at a
// temporary root), drained by a thread, so nothing reaches the machine's log. Before timing, a
// short run of each is checked: the same file lines and the same datagrams, time stamps aside.
// Rounds alternate between the two; the spread over rounds is printed.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/spread.h"
#include "plat/system_info.h"
#include "plat/system_log.h"
#include "velt/Logger.h"

namespace {

constexpr int kLines = 50000;
constexpr int kCheckLines = 1000;
constexpr int kRounds = 7;
constexpr const char* kFacility = "com.orvale.velt";

std::string message(int i) {
    return fmt::format("connection {} state changed to {} after {} ms", i, "connected", i % 997);
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The system log of the bench: a datagram socket bound at `path`, drained by a thread. While
// `keep` is set it keeps what it receives.
class LogSocket {
  public:
    explicit LogSocket(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        address_.sun_family = AF_UNIX;
        std::snprintf(address_.sun_path, sizeof address_.sun_path, "%s", path.c_str());
        if (fd_ < 0 ||
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
            std::perror("bench_logger: dev/log");
            std::exit(1);
        }
        reader_ = std::thread([this] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
                if (n <= 0 || (n == 4 && std::string(buffer, 4) == "stop")) {
                    return;
                }
                received_.fetch_add(1, std::memory_order_relaxed);
                if (keep_.load(std::memory_order_relaxed)) {
                    std::lock_guard lock(mutex_);
                    kept_.emplace_back(buffer, static_cast<std::size_t>(n));
                }
            }
        });
    }
    ~LogSocket() {
        const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::sendto(s, "stop", 4, 0, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
        ::close(s);
        reader_.join();
        ::close(fd_);
    }
    const sockaddr_un& address() const { return address_; }
    // Waits until `count` datagrams have arrived in all.
    bool waitFor(long count) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (received_.load() < count) {
            if (std::chrono::steady_clock::now() > limit) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }
    long received() const { return received_.load(); }
    void keep(bool on) { keep_ = on; }
    std::vector<std::string> takeKept() {
        std::lock_guard lock(mutex_);
        return std::exchange(kept_, {});
    }

  private:
    int fd_ = -1;
    sockaddr_un address_{};
    std::thread reader_;
    std::atomic<long> received_{0};
    std::atomic<bool> keep_{false};
    std::mutex mutex_;
    std::vector<std::string> kept_;
};

// The datagrams and file lines a run of `lines` lines gives, without their time stamps.
struct Output {
    std::vector<std::string> datagrams;
    std::vector<std::string> fileLines;
};

std::string withoutDatagramStamp(const std::string& d) {
    // "<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG": the 15-character stamp follows the priority.
    const auto close = d.find('>');
    return close == std::string::npos ? d : d.substr(0, close + 1) + d.substr(close + 1 + 15);
}

std::vector<std::string> fileLinesWithoutStamps(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // "yyyy-MM-dd HH:mm:ss Z ": date, time and zone, then the message.
        std::size_t at = 0;
        for (int blanks = 0; blanks < 3 && at != std::string::npos; ++blanks) {
            at = line.find(' ', at + 1);
        }
        lines.push_back(at == std::string::npos ? line : line.substr(at + 1));
    }
    return lines;
}

// The baseline: the logger's file lines and datagrams formatted before the clock starts, then
// written and sent one after the other.
double baseline(const std::string& path, LogSocket& log, int lines) {
    std::vector<std::string> fileLines;
    std::vector<std::string> datagrams;
    fileLines.reserve(static_cast<std::size_t>(lines));
    datagrams.reserve(static_cast<std::size_t>(lines));
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char fileStamp[64];
    std::strftime(fileStamp, sizeof fileStamp, "%Y-%m-%d %H:%M:%S %z", &local);
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char logStamp[32];
    std::snprintf(logStamp, sizeof logStamp, "%s %2d %02d:%02d:%02d", kMonths[local.tm_mon % 12],
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    const std::string tag = std::string(kFacility) + "[" + std::to_string(::getpid()) + "]: ";
    for (int i = 0; i < lines; ++i) {
        fileLines.push_back(std::string(fileStamp) + " " + message(i) + "\n");
        datagrams.push_back("<14>" + std::string(logStamp) + " " + tag + message(i));
    }
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || s < 0) {
        std::perror("bench_logger: baseline");
        std::exit(1);
    }
    const sockaddr_un& to = log.address();
    const long before = log.received();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; ++i) {
        const auto& line = fileLines[static_cast<std::size_t>(i)];
        const auto& datagram = datagrams[static_cast<std::size_t>(i)];
        if (::sendto(s, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 ||
            ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            std::perror("bench_logger: baseline");
            std::exit(1);
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ::close(fd);
    ::close(s);
    if (!log.waitFor(before + lines)) {
        std::fprintf(stderr, "bench_logger: the baseline's datagrams did not all arrive\n");
        std::exit(1);
    }
    return seconds(elapsed);
}

double logger(const std::string& path, LogSocket& log, int lines) {
    ::unlink(path.c_str());
    const long before = log.received();
    velt::Logger logger(kFacility, path);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; ++i) {
        logger.info("connection {} state changed to {} after {} ms", i, "connected", i % 997);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!log.waitFor(before + lines)) {
        std::fprintf(stderr, "bench_logger: the logger's datagrams did not all arrive\n");
        std::exit(1);
    }
    return seconds(elapsed);
}

Output checkRun(double (*run)(const std::string&, LogSocket&, int), const std::string& path,
                LogSocket& log) {
    log.keep(true);
    run(path, log, kCheckLines);
    log.keep(false);
    Output out;
    for (const auto& d : log.takeKept()) {
        out.datagrams.push_back(withoutDatagramStamp(d));
    }
    out.fileLines = fileLinesWithoutStamps(path);
    return out;
}

}  // namespace

int main() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench_logger.XXXXXX").string();
    const std::string root = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root + "/dev");
    ::setenv("VELT_ROOT", root.c_str(), 1);
    plat::SystemInfo::setVersion(plat::OSVersion{10, 15, 7});
    // The production sink, sending to the bench's <root>/dev/log.
    plat::SystemLog::setSink(std::make_shared<plat::SyslogSink>());
    int status = 0;
    {
        LogSocket log(root + "/dev/log");
        const Output system = checkRun(logger, root + "/logger.log", log);
        const Output base = checkRun(baseline, root + "/raw.log", log);
        if (system.datagrams != base.datagrams || system.fileLines != base.fileLines ||
            system.fileLines.size() != static_cast<std::size_t>(kCheckLines)) {
            std::fprintf(stderr,
                         "bench_logger: the logger and the baseline do not give the same lines "
                         "(%zu/%zu datagrams, %zu/%zu file lines)\n",
                         system.datagrams.size(), base.datagrams.size(), system.fileLines.size(),
                         base.fileLines.size());
            status = 1;
        } else {
            std::vector<double> baselineRuns, loggerRuns;
            for (int round = 0; round < kRounds; ++round) {
                // Odd rounds run the logger first, so neither side always follows the other.
                if (round % 2 == 1) {
                    loggerRuns.push_back(logger(root + "/logger.log", log, kLines) * 1e3);
                }
                baselineRuns.push_back(baseline(root + "/raw.log", log, kLines) * 1e3);
                if (round % 2 == 0) {
                    loggerRuns.push_back(logger(root + "/logger.log", log, kLines) * 1e3);
                }
            }
            const auto b = bench::spreadOf(baselineRuns);
            const auto l = bench::spreadOf(loggerRuns);
            const double ratio = l.median / b.median;
            std::printf(
                "%d lines to the log file and the system log (the same %d lines and "
                "datagrams checked first), ms per run over %d rounds\n",
                kLines, kCheckLines, kRounds);
            std::printf("  baseline (write + sendto of ready lines): %s\n",
                        bench::describe(b, 1).c_str());
            std::printf("  Logger::info:                             %s\n",
                        bench::describe(l, 1).c_str());
            std::printf("  lines/s: baseline %.0f, logger %.0f\n", kLines / b.median * 1e3,
                        kLines / l.median * 1e3);
            const bool met = ratio <= 2.0;
            if (!met) {
                status = 1;
            }
            std::printf("ratio of medians logger/baseline: %.2fx (goal: within 2x) %s\n", ratio,
                        met ? "met" : "NOT met");
        }
    }
    std::filesystem::remove_all(root);
    return status;
}
