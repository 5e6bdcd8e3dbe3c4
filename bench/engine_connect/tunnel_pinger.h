#pragma once
// The first packet answered through the tunnel, as a program on the client would see it: ICMP
// echo requests to an address behind the tunnel, sent from a thread inside the client namespace
// once a millisecond while a run is armed. A reply counts only when it comes from that address
// and in through a tunnel device ("tun..."): before the tunnel is up the requests leave by the
// outer network, where the same address may answer too.
//
// Threading: one thread of its own sends and reads (raw ICMP socket, poll bounded by the next
// send); arm(), await() and disarm() are safe from any one other thread. The destructor stops the
// thread within a millisecond or two.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace bench {

class TunnelPinger {
  public:
    using Clock = std::chrono::steady_clock;

    struct Reply {
        Clock::time_point arrival;  // when the thread received it
        std::string source;         // the address that answered
        std::string device;         // the interface it came in through
        int requestsSent = 0;       // the requests of the run until then
    };

    // Throws std::runtime_error when the namespace cannot be entered or the socket made.
    TunnelPinger(const std::string& clientNamespace, std::string target);
    ~TunnelPinger();
    TunnelPinger(const TunnelPinger&) = delete;
    TunnelPinger& operator=(const TunnelPinger&) = delete;

    // Starts a run: requests from now on, replies of earlier runs ignored.
    void arm();
    // The run's first reply through a tunnel device; nullopt when none came within `limit`. The
    // run stops sending once it has its reply.
    std::optional<Reply> await(std::chrono::milliseconds limit);
    // Ends the run (no more requests).
    void disarm();

  private:
    void serve(const std::string& clientNamespace);
    void send(int fd);
    void receive(int fd);

    std::string target_;
    std::uint16_t identifier_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    std::string startError_;
    bool stopping_ = false;
    bool armed_ = false;
    std::uint16_t sequence_ = 0;
    std::uint16_t runFirst_ = 0;  // the first sequence number of the current run
    int sent_ = 0;
    std::optional<Reply> reply_;
    std::thread thread_;
};

}  // namespace bench
