// Throughput of the management server's line handling (read, split at CR/LF runs, decode, defer
// and dispatch real-time lines to the delegate) beside a plain line splitter, over the same bytes
// through the same kind of socket: a stream such as OpenVPN writes while a tunnel is up, mostly
// BYTECOUNT lines, with STATE changes, LOG lines and answer lines among them. Goal: at least 0.5x
// the splitter's throughput.
//
// Before timing, both read the stream once: the real-time lines the manager handles (its debug
// log, captured) must be the splitter's ">" lines, and the statuses its delegate gets must be
// those of the splitter's STATE lines. Then rounds alternate between the two; each prints the
// spread of its rounds, and the per-round ratios are printed beside the ratio of the medians.
//
// Needs root: the manager serves only a root peer.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/spread.h"
#include "engine/OpenVPNManager.h"
#include "plat/run_loop.h"
#include "plat/system_log.h"
#include "plat/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kChunk = 16384;  // what the manager reads at a time
constexpr int kRounds = 15;

struct Stream {
    std::string bytes;
    std::size_t stateLines = 0;
};

Stream makeStream(std::size_t targetBytes) {
    static const char* kLabels[] = {"RECONNECTING", "WAIT",       "AUTH",     "GET_CONFIG",
                                    "ASSIGN_IP",    "ADD_ROUTES", "CONNECTED"};
    Stream s;
    long t = 1700000000;
    unsigned long in = 0;
    unsigned long out = 0;
    for (int i = 0; s.bytes.size() < targetBytes; ++i) {
        in += 1377 + static_cast<unsigned long>(i % 97);
        out += 911 + static_cast<unsigned long>(i % 53);
        s.bytes += ">BYTECOUNT:" + std::to_string(in) + "," + std::to_string(out) + "\r\n";
        if (i % 20 == 0) {
            s.bytes += ">LOG:" + std::to_string(t) +
                       ",I,Data Channel: cipher 'AES-256-GCM', peer-id: 0, compression: none "
                       "\xE2\x80\x94 ok\r\n";
        }
        if (i % 50 == 0) {
            s.bytes += "SUCCESS: bytecount interval changed\r\n";
        }
        if (i % 10 == 0) {
            s.bytes += ">STATE:" + std::to_string(t++) + "," + kLabels[(i / 10) % 7] +
                       ",SUCCESS,10.8.0.2,198.18.0.1,1194,,\r\n";
            ++s.stateLines;
        }
    }
    s.bytes += ">STATE:" + std::to_string(t) + ",CONNECTED,SUCCESS,10.8.0.2,198.18.0.1,1194,,\r\n";
    ++s.stateLines;
    return s;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

plat::UniqueFd connectTo(const std::string& path) {
    plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    return fd;
}

// The baseline: reads the socket as the manager does and splits at CR/LF runs into lines.
struct PlainSplitter {
    std::vector<std::string> lines;
    bool keep = false;  // keep the lines (the check) or only count them (timing)
    std::size_t count = 0;

    void run(int fd) {
        std::string buffer;
        char chunk[kChunk];
        while (true) {
            const auto n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) {
                return;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t at = 0;
            while (true) {
                const auto end = buffer.find_first_of("\r\n", at);
                if (end == std::string::npos) {
                    break;
                }
                if (end > at) {
                    std::string line = buffer.substr(at, end - at);
                    ++count;
                    if (keep) {
                        lines.push_back(std::move(line));
                    }
                }
                at = buffer.find_first_not_of("\r\n", end);
                at = at == std::string::npos ? buffer.size() : at;
            }
            buffer.erase(0, at);
        }
    }
};

class Counter : public velt::OpenVPNManagerDelegate {
  public:
    void vpnManagerDidChangeStatusTo(velt::OpenVPNManager&,
                                     velt::ConnectionStatus status) override {
        if (keep) {
            statuses.push_back(status);
        }
        ++count;
    }
    void vpnManagerRequiresUsernamePassword(velt::OpenVPNManager&) override {}
    void vpnManagerDidReceiveError(velt::OpenVPNManager&, const plat::Error&) override {}
    bool keep = false;
    std::size_t count = 0;
    std::vector<std::int32_t> statuses;
};

// One pass of the stream through the manager; seconds from the first byte to the last status.
double throughManager(velt::OpenVPNManager& manager, Counter& counter, const Stream& stream) {
    auto& loop = plat::RunLoop::current();
    auto peer = connectTo(*manager.managementSocketPath());
    writeAll(peer.get(),
             ">INFO:OpenVPN Management Interface Version 5\r\n"
             "SUCCESS: real-time state notification set to ON\r\n");
    // The manager then asks for the current state (none yet), waiting inside its accept handler.
    std::thread answerer([fd = peer.get()] {
        std::string asked;
        pollfd p{fd, POLLIN, 0};
        for (int i = 0; i < 50 && asked.find("state 1\n") == std::string::npos; ++i) {
            char sent[64]{};
            const auto n = ::poll(&p, 1, 100) > 0 ? ::read(fd, sent, sizeof sent) : 0;
            asked.append(sent, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        writeAll(fd, "END\r\n");
    });
    for (int i = 0; i < 1000 && !manager.isConnected(); ++i) {
        loop.runOnce(plat::kDefaultRunLoopMode, 10ms);
    }
    answerer.join();
    while (loop.runOnce(plat::kDefaultRunLoopMode, 0ms)) {
    }
    counter.count = 0;
    const auto start = Clock::now();
    std::thread writer([&] { writeAll(peer.get(), stream.bytes); });
    const auto deadline = start + 60s;
    while (counter.count < stream.stateLines && Clock::now() < deadline) {
        loop.runOnce(plat::kDefaultRunLoopMode, 100ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    peer.reset();
    for (int i = 0; i < 1000 && manager.isConnected(); ++i) {
        loop.runOnce(plat::kDefaultRunLoopMode, 10ms);
    }
    while (loop.runOnce(plat::kDefaultRunLoopMode, 0ms)) {
    }
    return counter.count >= stream.stateLines ? seconds : -1;
}

double throughSplitter(PlainSplitter& splitter, const Stream& stream) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return -1;
    }
    plat::UniqueFd reader(ends[0]);
    plat::UniqueFd writerEnd(ends[1]);
    splitter.count = 0;
    const auto start = Clock::now();
    std::thread writer([&] {
        writeAll(writerEnd.get(), stream.bytes);
        writerEnd.reset();
    });
    splitter.run(reader.get());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    return seconds;
}

// The text after the first comma up to the next one (a STATE line's label).
std::string labelOf(std::string_view rest) {
    const auto first = rest.find(',');
    if (first == std::string_view::npos) {
        return {};
    }
    const auto second = rest.find(',', first + 1);
    return std::string(rest.substr(first + 1, second - first - 1));
}

}  // namespace

int main() {
    plat::RunLoop::main();
    if (::geteuid() != 0) {
        std::printf(
            "bench_openvpn_manager: skipped (needs root: the manager serves only a root peer)\n");
        return 0;
    }
    char folderTemplate[] = "/tmp/quillon-bench-mgmt.XXXXXX";
    const char* folder = ::mkdtemp(folderTemplate);
    if (!folder) {
        std::perror("mkdtemp");
        return 1;
    }
    ::setenv("XDG_RUNTIME_DIR", folder, 1);
    ::setenv("XDG_DATA_HOME", (std::string(folder) + "/data").c_str(), 1);
    struct Cleanup {
        std::string path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{folder};

    const Stream stream = makeStream(4u << 20);
    auto capture = std::make_shared<plat::CaptureSink>(true, true);
    auto previous = plat::SystemLog::setSink(capture);

    velt::OpenVPNManager manager(plat::RunLoop::current());
    auto counter = std::make_shared<Counter>();
    manager.setDelegate(counter);
    manager.initManagementServer();
    if (!manager.managementSocketPath()) {
        std::fprintf(stderr, "the management server did not start\n");
        return 1;
    }

    // The check: the same lines on both sides.
    counter->keep = true;
    if (throughManager(manager, *counter, stream) < 0) {
        std::fprintf(stderr, "the manager did not report every state\n");
        return 1;
    }
    PlainSplitter check;
    check.keep = true;
    throughSplitter(check, stream);
    std::vector<std::string> handled;
    const std::string prefix = "Handling real-time message: ";
    for (const auto& record : capture->records()) {
        if (record.message.starts_with(prefix) && !record.message.starts_with(prefix + "INFO:")) {
            handled.push_back(record.message.substr(prefix.size()));
        }
    }
    std::vector<std::string> realTime;
    std::vector<std::int32_t> expectedStatuses;
    for (const auto& line : check.lines) {
        if (line.starts_with('>')) {
            realTime.push_back(line.substr(1));
            if (line.starts_with(">STATE:")) {
                expectedStatuses.push_back(velt::OpenVPNManager::statusForStateLabel(
                    labelOf(std::string_view(line).substr(7))));
            }
        }
    }
    expectedStatuses.push_back(0);  // the close at the end of the pass
    if (handled != realTime || counter->statuses != expectedStatuses) {
        std::fprintf(
            stderr,
            "the manager and the splitter disagree: %zu/%zu real-time lines, %zu/%zu statuses\n",
            handled.size(), realTime.size(), counter->statuses.size(), expectedStatuses.size());
        return 1;
    }
    counter->keep = false;
    const std::size_t lines = check.count;

    // Timing, with debug logging off as in production.
    plat::SystemLog::setSink(std::make_shared<plat::CaptureSink>(false, false));
    std::vector<double> managerMBs, splitterMBs, ratios;
    const double mb = static_cast<double>(stream.bytes.size()) / 1e6;
    PlainSplitter splitter;
    for (int round = 0; round < kRounds; ++round) {
        // Odd rounds run the splitter first, so neither side always follows the other.
        double m = 0;
        double s = 0;
        if (round % 2 == 0) {
            m = throughManager(manager, *counter, stream);
            s = throughSplitter(splitter, stream);
        } else {
            s = throughSplitter(splitter, stream);
            m = throughManager(manager, *counter, stream);
        }
        if (m <= 0 || s <= 0 || splitter.count != lines) {
            std::fprintf(stderr, "round %d failed\n", round);
            return 1;
        }
        managerMBs.push_back(mb / m);
        splitterMBs.push_back(mb / s);
        ratios.push_back(s / m);
    }
    plat::SystemLog::setSink(previous);

    const auto managerSpread = bench::spreadOf(managerMBs);
    const auto splitterSpread = bench::spreadOf(splitterMBs);
    const auto ratioSpread = bench::spreadOf(ratios);
    const double ratio = managerSpread.median / splitterSpread.median;
    std::printf("management lines: %.1f MB, %zu lines (%zu STATE), %d rounds, throughput in MB/s\n",
                mb, lines, stream.stateLines, kRounds);
    std::printf("  plain splitter:      %s\n", bench::describe(splitterSpread).c_str());
    std::printf("  OpenVPNManager:      %s\n", bench::describe(managerSpread).c_str());
    std::printf("  ratio of medians %.2fx, per-round ratios %s (goal: at least 0.5x) %s\n", ratio,
                bench::describe(ratioSpread, 2).c_str(), ratio >= 0.5 ? "met" : "NOT met");
    return ratio >= 0.5 ? 0 : 1;
}
