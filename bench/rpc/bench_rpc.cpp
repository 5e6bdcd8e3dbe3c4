// Round-trip latency of a waiting call over the remote-object link (a string argument, echoed
// back), beside a raw ping-pong of the very frames the link puts on the wire, over a Unix stream
// socket pair, measured in one run. Goal: the link's median within 3x the raw median, for
// payloads up to 1 MiB.
//
// Before timing a payload, the bench takes the link's request frame (what a client writes for
// the call) and reply frame (what a server writes back) off the wire and checks them: the server
// answers the captured request with a reply that gives the client back its argument. The raw
// baseline then writes the request frame, and an echo thread blocked in read() answers each one
// with the reply frame; the client reads the reply whole. So both move the same bytes; what the
// link adds is making and reading its messages.
//
// Every thread is kept to one CPU (bench::keepToOneCpu): otherwise the figures measure where the
// scheduler puts the threads (on a virtual machine a wake-up on another, idle CPU costs tens of
// microseconds; the baseline's reader blocked in read() is moved to the writer's CPU, the link's
// server waiting in epoll is not), not the work of either side.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/one_cpu.h"
#include "bench/spread.h"
#include "plat/rpc.h"
#include "plat/run_loop.h"

namespace {

using Clock = std::chrono::steady_clock;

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

// One length-prefixed frame off a blocking descriptor, prefix included; nullopt at the end.
std::optional<std::string> readFrame(int fd) {
    std::string frame(4, '\0');
    if (!readAll(fd, frame.data(), 4)) {
        return std::nullopt;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
    const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                               (std::size_t{p[2]} << 8) | std::size_t{p[3]};
    frame.resize(4 + length);
    if (!readAll(fd, frame.data() + 4, length)) {
        return std::nullopt;
    }
    return frame;
}

struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            std::perror("socketpair");
            std::exit(1);
        }
    }
};

class Echo : public plat::rpc::Object {
  public:
    const std::set<std::string>& methods() const override { return methods_; }
    plat::Value invoke(plat::rpc::Connection&, const std::string&,
                       plat::Value::Array arguments) override {
        return std::move(arguments.at(0));
    }

  private:
    std::set<std::string> methods_{"echo:"};
};

// A link server with the Echo root object on its own thread and run loop, until the far side
// closes.
class EchoServer {
  public:
    explicit EchoServer(int fd) {
        std::promise<void> ready;
        thread_ = std::thread([&, fd] {
            plat::RunLoop& loop = plat::RunLoop::current();
            auto connection = plat::rpc::Connection::adopt(fd);
            connection->setRootObject(std::make_shared<Echo>());
            connection->schedule(&loop);
            connection->onDied([&loop] { loop.stop(); });
            ready.set_value();
            loop.run();
        });
        ready.get_future().wait();
    }
    ~EchoServer() { thread_.join(); }

  private:
    std::thread thread_;
};

struct Frames {
    std::string request;
    std::string reply;
};

// The link's own request and reply frames for an echo of `argument`, checked (see the header).
std::optional<Frames> captureFrames(const plat::Value& argument) {
    Frames frames;
    std::optional<plat::Result<plat::Value>> result;
    SocketPair toClient;
    auto client = plat::rpc::Connection::adopt(toClient.fds[0]);
    std::thread caller([&] { result = client->rootProxy()->call("echo:", {argument}); });
    const auto request = readFrame(toClient.fds[1]);
    std::optional<std::string> reply;
    if (request) {
        frames.request = *request;
        SocketPair toServer;
        EchoServer server(toServer.fds[1]);
        if (writeAll(toServer.fds[0], request->data(), request->size())) {
            reply = readFrame(toServer.fds[0]);
        }
        ::close(toServer.fds[0]);
    }
    if (reply) {
        frames.reply = *reply;
        writeAll(toClient.fds[1], reply->data(), reply->size());
    }
    caller.join();
    ::close(toClient.fds[1]);
    client->invalidate();
    if (!reply || !result || !result->ok() || result->value() != argument) {
        return std::nullopt;
    }
    return frames;
}

// The baseline: the captured frames through a socket pair, answered by a thread blocked in read().
class RawPingPong {
  public:
    explicit RawPingPong(const Frames& frames) : frames_(frames), in_(frames.reply.size(), '\0') {
        echo_ = std::thread([fd = pair_.fds[1], &frames] {
            std::string in(frames.request.size(), '\0');
            while (readAll(fd, in.data(), in.size()) &&
                   writeAll(fd, frames.reply.data(), frames.reply.size())) {
            }
            ::close(fd);
        });
    }
    ~RawPingPong() {
        ::close(pair_.fds[0]);
        echo_.join();
    }
    // One round trip: true when a reply came back.
    bool roundTrip() {
        return writeAll(pair_.fds[0], frames_.request.data(), frames_.request.size()) &&
               readAll(pair_.fds[0], in_.data(), in_.size());
    }
    // Whether the last reply was the reply frame.
    bool lastWasTheReply() const { return in_ == frames_.reply; }

  private:
    const Frames& frames_;
    SocketPair pair_;
    std::string in_;
    std::thread echo_;
};

// The link: the server serves on its own run loop; the caller waits on this thread. Each call sends
// back what the last one gave back (the echo's answer is the argument), so no copy is made between
// calls, as the baseline reuses its frames.
class LinkCalls {
  public:
    explicit LinkCalls(const plat::Value& argument)
        : argument_(argument),
          held_(argument),
          server_(std::in_place, pair_.fds[1]),
          client_(plat::rpc::Connection::adopt(pair_.fds[0])),
          proxy_(client_->rootProxy()) {}
    ~LinkCalls() {
        client_->invalidate();
        server_.reset();
    }
    // One call: true when it was answered.
    bool roundTrip() {
        plat::Value::Array arguments;
        arguments.push_back(std::move(held_));
        auto answer = proxy_->call("echo:", std::move(arguments));
        if (!answer.ok()) {
            return false;
        }
        held_ = std::move(answer).value();
        return true;
    }
    // Whether the last answer was the argument.
    bool lastWasTheArgument() const { return held_ == argument_; }

  private:
    const plat::Value& argument_;
    plat::Value held_;
    SocketPair pair_;
    std::optional<EchoServer> server_;
    std::shared_ptr<plat::rpc::Connection> client_;
    std::shared_ptr<plat::rpc::RemoteObject> proxy_;
};

double microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main() {
    bench::keepToOneCpu();
    plat::RunLoop::main();
    std::printf(
        "round-trip latency of a waiting call (a string argument echoed back), beside the\n"
        "same frames through a raw socket pair; microseconds\n");
    bool allMet = true;
    for (std::size_t payload : {16, 256, 4096, 64 * 1024, 256 * 1024, 1024 * 1024}) {
        // About a second of work per row, at least 200 rounds.
        const int rounds =
            payload <= 4096 ? 20000 : static_cast<int>(1000 * (1024 * 1024 / payload));
        const int warmup = rounds / 10;
        const plat::Value argument(std::string(payload, 'p'));
        const auto frames = captureFrames(argument);
        if (!frames) {
            std::fprintf(stderr, "payload %zu: the link's frames do not give back the argument\n",
                         payload);
            return 1;
        }
        // Both run side by side, alternating in blocks of ten rounds, so that both see the same
        // state of the machine; the first tenth of the rounds warms them up.
        RawPingPong rawSide(*frames);
        LinkCalls linkSide(argument);
        std::vector<double> rawUs, linkUs;
        for (int block = 0; block * 10 < warmup + rounds; ++block) {
            for (int side = 0; side < 2; ++side) {
                for (int i = 0; i < 10; ++i) {
                    const auto start = Clock::now();
                    const bool answered = side == 0 ? rawSide.roundTrip() : linkSide.roundTrip();
                    const auto end = Clock::now();
                    // Checked outside the clock, on the first and on every hundredth round.
                    const bool check = block % 10 == 0 && i == 0;
                    if (!answered || (check && !(side == 0 ? rawSide.lastWasTheReply()
                                                           : linkSide.lastWasTheArgument()))) {
                        std::fprintf(stderr,
                                     "payload %zu: the %s did not give back what was sent\n",
                                     payload, side == 0 ? "baseline" : "link");
                        return 1;
                    }
                    if (block * 10 >= warmup) {
                        (side == 0 ? rawUs : linkUs).push_back(microseconds(end - start));
                    }
                }
            }
        }
        const auto raw = bench::spreadOf(rawUs);
        const auto link = bench::spreadOf(linkUs);
        const double ratio = link.median / raw.median;
        const bool met = ratio <= 3.0;
        allMet = allMet && met;
        std::printf("payload %zu bytes (request frame %zu, reply frame %zu bytes), %d rounds\n",
                    payload, frames->request.size(), frames->reply.size(), rounds);
        std::printf("  raw frames: %s\n", bench::describe(raw, 2).c_str());
        std::printf("  link call:  %s\n", bench::describe(link, 2).c_str());
        std::printf("  %zu B: ratio of medians %.2fx (goal: within 3x) %s\n", payload, ratio,
                    met ? "met" : "NOT met");
    }
    return allMet ? 0 : 1;
}
