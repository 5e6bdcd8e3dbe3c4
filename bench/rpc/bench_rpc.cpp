// Round-trip latency of a waiting call over the remote-object link, beside a raw ping-pong of the
// same payload over a Unix stream socket pair, measured in one run. Prints median and p99 of both
// and the ratio of the medians (goal: within 3x).

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plat/rpc.h"
#include "plat/run_loop.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 2000;
constexpr int kRounds = 20000;

struct Stats {
    double median;
    double p99;
};

Stats summarize(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

bool writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool readAll(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The baseline: a length-prefixed payload echoed by a thread blocked in read().
std::vector<double> rawPingPong(std::size_t payload) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        std::exit(1);
    }
    std::thread echo([fd = fds[1], payload] {
        std::string buf(4 + payload, '\0');
        while (readAll(fd, buf.data(), buf.size()) && writeAll(fd, buf.data(), buf.size())) {
        }
        ::close(fd);
    });
    std::string out(4 + payload, 'p');
    std::string in(4 + payload, '\0');
    std::vector<double> us;
    us.reserve(kRounds);
    for (int i = 0; i < kWarmup + kRounds; ++i) {
        auto start = Clock::now();
        if (!writeAll(fds[0], out.data(), out.size()) || !readAll(fds[0], in.data(), in.size())) {
            std::fprintf(stderr, "raw ping-pong failed\n");
            std::exit(1);
        }
        if (i >= kWarmup) {
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    ::close(fds[0]);
    echo.join();
    return us;
}

class Echo : public plat::rpc::Object {
  public:
    const std::set<std::string>& methods() const override { return methods_; }
    plat::Value invoke(plat::rpc::Connection&, const std::string&,
                       const plat::Value::Array& arguments) override {
        return arguments.at(0);
    }

  private:
    std::set<std::string> methods_{"echo:"};
};

// The link: the far side serves on its own run loop; the caller waits on this thread.
std::vector<double> rpcRoundTrips(std::size_t payload) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        std::exit(1);
    }
    std::promise<void> ready;
    std::thread server([&, fd = fds[1]] {
        plat::RunLoop& loop = plat::RunLoop::current();
        auto connection = plat::rpc::Connection::adopt(fd);
        connection->setRootObject(std::make_shared<Echo>());
        connection->schedule(&loop);
        // The loop serves until the caller closes the link.
        connection->onDied([&loop] { loop.stop(); });
        ready.set_value();
        loop.run();
    });
    ready.get_future().wait();
    auto client = plat::rpc::Connection::adopt(fds[0]);
    auto proxy = client->rootProxy();
    plat::Value argument(std::string(payload, 'p'));
    std::vector<double> us;
    us.reserve(kRounds);
    for (int i = 0; i < kWarmup + kRounds; ++i) {
        auto start = Clock::now();
        plat::rpc::CallResult r = proxy->call("echo:", {argument});
        if (!r.ok()) {
            std::fprintf(stderr, "call failed: %s\n", r.error->localizedDescription().c_str());
            std::exit(1);
        }
        if (i >= kWarmup) {
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    client->invalidate();
    server.join();
    return us;
}

}  // namespace

int main() {
    plat::RunLoop::main();
    std::printf("round-trip latency, %d rounds per row (payload: a string sent and echoed back)\n",
                kRounds);
    std::printf("%8s  %-22s %-22s %s\n", "payload", "raw median / p99 (us)",
                "rpc median / p99 (us)", "ratio of medians (goal: within 3x)");
    for (std::size_t payload : {16, 256, 4096}) {
        Stats raw = summarize(rawPingPong(payload));
        Stats rpc = summarize(rpcRoundTrips(payload));
        std::printf("%8zu  %9.2f / %-10.2f %9.2f / %-10.2f %.2fx\n", payload, raw.median, raw.p99,
                    rpc.median, rpc.p99, rpc.median / raw.median);
    }
    return 0;
}
