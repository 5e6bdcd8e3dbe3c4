/*
 * Runs one background thread that enters the client namespace, opens a raw ICMP socket with
 * IP_PKTINFO and loops: it idles while unarmed or already answered, and otherwise sends a request
 * whenever the next send time has passed and polls the socket until then. The caller and the
 * thread share started_, stopping_, armed_, the sequence counters and reply_ under one mutex, and
 * changed_ wakes either side. arm() records the current sequence number as the run's base, and
 * receive() subtracts it to tell this run's replies from older ones. The constructor returns only
 * once serve() has reported how its setup went.
 */
#include "tunnel_pinger.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "fixture/network_namespaces.h"

namespace bench {

namespace {

using namespace std::chrono_literals;

constexpr auto kInterval = 1ms;

// Sums big-endian 16-bit words in 32 bits, pads an odd last byte as a high byte, folds carries
// back in and complements the result; for example, 0x1fffe folds to 0xffff and gives 0. The result
// is in host order, so send() applies htons.
std::uint16_t checksum(const unsigned char* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    }
    if (size % 2 != 0) {
        sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    }
    while (sum >> 16 != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

}  // namespace

// The process id, cut to 16 bits, tags the requests so that echo replies meant for other pingers
// on the same raw socket are skipped.
TunnelPinger::TunnelPinger(const std::string& clientNamespace, std::string target)
    : target_(std::move(target)), identifier_(static_cast<std::uint16_t>(::getpid())) {
    thread_ = std::thread([this, clientNamespace] { serve(clientNamespace); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_; });
    // The thread is joined before throwing because destroying a joinable std::thread calls
    // std::terminate.
    if (!startError_.empty()) {
        lock.unlock();
        thread_.join();
        throw std::runtime_error(startError_);
    }
}

TunnelPinger::~TunnelPinger() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void TunnelPinger::arm() {
    {
        std::lock_guard lock(mutex_);
        armed_ = true;
        reply_.reset();
        sent_ = 0;
        // With the base at the current sequence number, this run's requests count 0, 1, 2 after
        // subtraction, and sent_ starts again at 0.
        runFirst_ = sequence_;
    }
    changed_.notify_all();
}

std::optional<TunnelPinger::Reply> TunnelPinger::await(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so a reply that came before await() is returned at
    // once.
    changed_.wait_for(lock, limit, [&] { return reply_.has_value(); });
    return reply_;
}

void TunnelPinger::disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
}

void TunnelPinger::serve(const std::string& clientNamespace) {
    int fd = -1;
    {
        // The setup runs under the lock so that the constructor sees startError_ and started_
        // together.
        std::lock_guard lock(mutex_);
        if (!fixture::NetworkNamespaces::enterForThisThread(clientNamespace)) {
            startError_ = "cannot enter " + clientNamespace;
        } else if ((fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)) < 0) {
            startError_ = std::string("no raw ICMP socket: ") + std::strerror(errno);
        } else {
            const int on = 1;
            ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        }
        started_ = true;
    }
    changed_.notify_all();
    if (fd < 0) {
        return;
    }
    auto next = Clock::now();
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // Idle between runs; a bounded wait so that a stop is seen without a notification.
            if (!stopping_ && (!armed_ || reply_)) {
                changed_.wait_for(lock, 100ms);
                // Resetting the send time makes the first request of a new run go out at once.
                next = Clock::now();
                continue;
            }
            if (stopping_) {
                break;
            }
        }
        const auto now = Clock::now();
        if (now >= next) {
            send(fd);
            next = now + kInterval;
        }
        // Rounding up keeps a sub-millisecond remainder from becoming a zero timeout and a busy
        // loop; for example, 0.3 ms left gives 1 ms, and a time already past is clamped to 0.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(std::max<long>(0, wait.count()))) > 0) {
            receive(fd);
        }
    }
    ::close(fd);
}

void TunnelPinger::send(int fd) {
    std::uint16_t sequence = 0;
    {
        std::lock_guard lock(mutex_);
        sequence = sequence_++;
        ++sent_;
    }
    // The buffer holds the header and an 8-byte zero payload. It is zeroed, so the checksum is
    // computed over a zero checksum field and then written into it.
    unsigned char packet[sizeof(icmphdr) + 8] = {};
    icmphdr header{};
    header.type = ICMP_ECHO;
    header.un.echo.id = htons(identifier_);
    header.un.echo.sequence = htons(sequence);
    std::memcpy(packet, &header, sizeof header);
    const std::uint16_t sum = htons(checksum(packet, sizeof packet));
    std::memcpy(packet + offsetof(icmphdr, checksum), &sum, sizeof sum);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, target_.c_str(), &to.sin_addr);
    // Before the tunnel's routes exist a request may find no route: it is sent again a
    // millisecond later.
    (void)::sendto(fd, packet, sizeof packet, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
}

void TunnelPinger::receive(int fd) {
    unsigned char buffer[1500];
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
    // Up to 64 waiting datagrams are drained without blocking, so a burst is not left for later
    // polls.
    for (int i = 0; i < 64; ++i) {
        sockaddr_in from{};
        iovec io{buffer, sizeof buffer};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t size = ::recvmsg(fd, &message, MSG_DONTWAIT);
        if (size <= 0) {
            return;
        }
        const auto arrival = Clock::now();
        // A raw socket reads the IP header too.
        const std::size_t headerSize = static_cast<std::size_t>(buffer[0] & 0x0f) * 4;
        if (static_cast<std::size_t>(size) < headerSize + sizeof(icmphdr)) {
            continue;
        }
        icmphdr icmp{};
        std::memcpy(&icmp, buffer + headerSize, sizeof icmp);
        if (icmp.type != ICMP_ECHOREPLY || ntohs(icmp.un.echo.id) != identifier_) {
            continue;
        }
        int device = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                device = info.ipi_ifindex;
            }
        }
        char name[IF_NAMESIZE] = {};
        char source[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
        if (device == 0 || ::if_indextoname(static_cast<unsigned>(device), name) == nullptr ||
            std::strncmp(name, "tun", 3) != 0 || target_ != source) {
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            // The 16-bit subtraction wraps, so a run that crosses 65535 still counts correctly:
            // with a base of 65534, sequence 1 gives 3. A reply to an earlier run wraps to a large
            // value such as 65534, which is not below sent_ and is ignored.
            const auto sequence =
                static_cast<std::uint16_t>(ntohs(icmp.un.echo.sequence) - runFirst_);
            if (!armed_ || reply_ || sequence >= sent_) {
                continue;
            }
            reply_ = Reply{arrival, source, name, sent_};
        }
        changed_.notify_all();
    }
}

}  // namespace bench
