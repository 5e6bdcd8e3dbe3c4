// Append throughput of the logger's file lines against the baseline: write(2) of the same
// formatted lines, prepared in advance, on an O_APPEND descriptor. The system log sink discards
// everything, so the figure is the logger's own cost (formatting, time stamp, dispatch) plus the
// write. Goal: the logger within 2x of the baseline.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "plat/system_info.h"
#include "plat/system_log.h"
#include "velt/Logger.h"

namespace {

class DiscardingSink final : public plat::SystemLogSink {
  public:
    bool isEnabled(const std::string&, plat::LogType) const override { return false; }
    void write(const plat::LogRecord&) override {}
};

constexpr int kLines = 200000;
constexpr int kRounds = 3;

std::string message(int i) {
    return fmt::format("connection {} state changed to {} after {} ms", i, "connected", i % 997);
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double rawWrite(const std::string& path) {
    // The lines exactly as the logger writes them, built before the clock starts.
    std::vector<std::string> lines;
    lines.reserve(kLines);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z", &local);
    for (int i = 0; i < kLines; ++i) {
        lines.push_back(std::string(stamp) + " " + message(i) + "\n");
    }
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror("open");
        std::exit(1);
    }
    const auto start = std::chrono::steady_clock::now();
    for (const auto& line : lines) {
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            std::perror("write");
            std::exit(1);
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ::close(fd);
    return seconds(elapsed);
}

double logger(const std::string& path) {
    ::unlink(path.c_str());
    velt::Logger log("com.orvale.velt", path);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) {
        log.info("connection {} state changed to {} after {} ms", i, "connected", i % 997);
    }
    return seconds(std::chrono::steady_clock::now() - start);
}

}  // namespace

int main() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench_logger.XXXXXX").string();
    const std::string dir = ::mkdtemp(tmpl.data());
    plat::SystemInfo::setVersion(plat::OSVersion{10, 15, 7});
    plat::SystemLog::setSink(std::make_shared<DiscardingSink>());

    // Best of a few rounds for each, interleaved so both see the same machine state.
    double baseline = 1e9;
    double system = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        baseline = std::min(baseline, rawWrite(dir + "/raw.log"));
        system = std::min(system, logger(dir + "/logger.log"));
    }
    std::filesystem::remove_all(dir);

    const double ratio = system / baseline;
    std::printf("%-34s %12s %14s\n", "", "seconds", "lines/s");
    std::printf("%-34s %12.4f %14.0f\n", "baseline: write(2) of ready lines", baseline,
                kLines / baseline);
    std::printf("%-34s %12.4f %14.0f\n", "Logger::info to the log file", system, kLines / system);
    std::printf("ratio logger/baseline: %.2fx (goal: within 2x) %s\n", ratio,
                ratio <= 2.0 ? "met" : "NOT met");
    return 0;
}
