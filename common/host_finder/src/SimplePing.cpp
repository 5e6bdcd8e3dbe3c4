/*
 * Carries out the ICMP echo pinger. Each pinger holds an identifier in a process-wide registry
 * from construction to destruction. start() either uses the given address or runs getaddrinfo on a
 * background thread; a run-loop signal brings the result back to resolved(), which then goes on to
 * startWithAddress(). That step opens a datagram ICMP socket, or a raw one when that fails, and
 * watches it on the run loop. sendPingWithData() and readable() then exchange echoes.
 * failWithError() and stop() end the resolution and the socket, and the delegate hears of each
 * outcome.
 */
#include "velt/SimplePing.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include "plat/queues.h"
#include "velt/icmp_echo.h"

namespace velt {

namespace {

// Room for the largest possible IPv4 datagram, so that one read never cuts a packet short.
constexpr std::size_t kMaximumDatagram = 65535;
constexpr std::size_t kSenderAddressBuffer = 128;

// Without a description, the error carries only the domain and the code.
plat::Error posixError(int code, std::optional<std::string> description = std::nullopt) {
    plat::Value::Dict userInfo;
    if (description) {
        userInfo[plat::kLocalizedDescriptionKey] = *description;
    }
    return plat::Error(plat::kPOSIXErrorDomain, code, std::move(userInfo));
}

// The identifiers of this process's pingers: a raw socket sees every echo reply of the machine,
// so two pingers of one identifier would take each other's replies for their own.
struct Identifiers {
    // A multiset, so that an identifier held twice (possible once the draws run out) stays in use
    // until both holders have let it go.
    std::mutex mutex;
    std::multiset<std::uint16_t> used;
};

Identifiers& identifiers() {
    // Allocated on the heap and never freed, so it is still there when a pinger is destroyed
    // during static destruction.
    static Identifiers* all = new Identifiers;  // never destroyed: pingers may outlive statics
    return *all;
}

// A random identifier no pinger of the process holds (after a bounded number of draws, any).
std::uint16_t takeIdentifier() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> draw(0, 0xffff);
    auto& ids = identifiers();
    std::lock_guard lock(ids.mutex);
    std::uint16_t id = static_cast<std::uint16_t>(draw(device));
    // Draws up to 64 more times; if all of them collide, the last draw is taken and counted a
    // second time.
    for (int i = 0; i < 64 && ids.used.count(id) != 0; ++i) {
        id = static_cast<std::uint16_t>(draw(device));
    }
    ids.used.insert(id);
    return id;
}

void releaseIdentifier(std::uint16_t id) {
    auto& ids = identifiers();
    std::lock_guard lock(ids.mutex);
    // Erasing through the iterator removes a single copy; erase(id) would remove every copy,
    // including those of other holders.
    if (const auto it = ids.used.find(id); it != ids.used.end()) {
        ids.used.erase(it);
    }
}

}  // namespace

// A lookup running on a background thread. The pinger and the worker share it; the worker hands
// its result over only while the pinger still waits (`done` set), under the lock.
struct SimplePing::Resolution {
    std::mutex mutex;
    // Points to the pinger's resolutionDone_ signal while the pinger is waiting. endResolution()
    // sets it to null under the mutex before the signal is destroyed, so the worker never signals
    // a freed object.
    plat::Signal* done = nullptr;
    int status = 0;
    std::optional<SockaddrData> address;
};

// The drawn identifier is used by raw sockets; a datagram socket replaces it with its port in
// startWithAddress().
SimplePing::SimplePing(std::optional<std::string> hostName, std::optional<SockaddrData> address)
    : hostName_(std::move(hostName)),
      hostAddress_(std::move(address)),
      identifier_(takeIdentifier()) {}

// The worker is detached before the signal it would fire goes away.
SimplePing::~SimplePing() {
    endResolution();
    releaseIdentifier(identifier_);
}

// releaseIdentifier() takes the mutex itself, so the lock here covers only the insert; taking it
// earlier would deadlock on this non-recursive mutex.
void SimplePing::setIdentifier(std::uint16_t identifier) {
    releaseIdentifier(identifier_);
    identifier_ = identifier;
    std::lock_guard lock(identifiers().mutex);
    identifiers().used.insert(identifier_);
}

std::shared_ptr<SimplePing> SimplePing::simplePingWithHostName(std::string hostName) {
    return initWithHostName(std::move(hostName), std::nullopt);
}

std::shared_ptr<SimplePing> SimplePing::simplePingWithHostAddress(SockaddrData hostAddress) {
    return initWithHostName(std::nullopt, std::move(hostAddress));
}

std::shared_ptr<SimplePing> SimplePing::initWithHostName(std::optional<std::string> hostName,
                                                         std::optional<SockaddrData> address) {
    // Both given, or neither given, yields nullptr.
    if (hostName.has_value() == address.has_value()) {
        return nullptr;
    }
    // Uses plain new because the constructor is private and make_shared cannot reach it.
    return std::shared_ptr<SimplePing>(new SimplePing(std::move(hostName), std::move(address)));
}

std::optional<std::size_t> SimplePing::icmpInPacket(const std::vector<std::uint8_t>& packet) {
    return icmp::icmpInPacket(packet);
}

std::optional<SimplePing::SocketKind> SimplePing::socketKind() const {
    if (!socket_) {
        return std::nullopt;
    }
    return rawSocket_ ? SocketKind::Raw : SocketKind::Datagram;
}

void SimplePing::start() {
    // Covers both a running lookup and an open socket.
    if (isRunning()) {
        return;
    }
    if (hostAddress_) {
        startWithAddress();
        return;
    }
    auto resolution = std::make_shared<Resolution>();
    std::weak_ptr<SimplePing> weak = weak_from_this();
    // Runs on the loop of the thread that called start(). The weak pointer makes a late signal do
    // nothing once the pinger is gone, and the comparison drops a signal from a lookup that is no
    // longer the current one.
    resolutionDone_ = plat::RunLoop::current().addSignal([weak, resolution] {
        auto self = weak.lock();
        if (!self || self->resolution_ != resolution) {
            return;
        }
        // The result is moved out under the lock, which is released before resolved(); resolved()
        // calls endResolution(), and that locks the same mutex.
        std::unique_lock lock(resolution->mutex);
        const int status = resolution->status;
        auto address = std::move(resolution->address);
        lock.unlock();
        self->resolved(status, std::move(address));
    });
    // Set before the task is posted, so the worker always finds the signal if the pinger is still
    // waiting.
    resolution->done = resolutionDone_.get();
    resolution_ = resolution;
    // The task gets its own copy of the name and the shared Resolution, and never touches the
    // pinger.
    plat::BackgroundQueue::post([resolution, name = *hostName_] {
        addrinfo hints{};
        // Any family is asked for and IPv4 is picked below. SOCK_DGRAM keeps the list to one entry
        // per address rather than one per socket type.
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* list = nullptr;
        const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
        std::optional<SockaddrData> address;
        for (const addrinfo* entry = list; status == 0 && entry != nullptr;
             entry = entry->ai_next) {
            // Takes the first IPv4 entry that converts to a full IPv4 socket address; an entry
            // that does not convert is dropped and the search goes on.
            if (entry->ai_family == AF_INET) {
                address = fromLinux(entry->ai_addr, entry->ai_addrlen);
                if (address && address->size() >= kInet4SockaddrLength &&
                    sockaddrFamily(*address) == kFamilyInet) {
                    break;
                }
                address.reset();
            }
        }
        if (list != nullptr) {
            ::freeaddrinfo(list);
        }
        // The result is always stored, but it is signalled only while `done` is set, that is,
        // while the pinger still waits.
        std::lock_guard lock(resolution->mutex);
        resolution->status = status;
        resolution->address = std::move(address);
        if (resolution->done != nullptr) {
            resolution->done->signal();
        }
    });
}

void SimplePing::endResolution() {
    // After this, a worker that finishes later stores its result unseen and signals nothing.
    if (resolution_) {
        std::lock_guard lock(resolution_->mutex);
        resolution_->done = nullptr;
    }
    resolution_.reset();
    resolutionDone_.reset();
}

// The lookup is ended first, so isRunning() depends only on the socket from here on.
void SimplePing::resolved(int status, std::optional<SockaddrData> address) {
    endResolution();
    // A resolver failure becomes code 2 with the getaddrinfo code; success with no IPv4 address
    // becomes code 1.
    if (status != 0) {
        failWithError(plat::Error(
            kCFErrorDomainCFNetwork, kCFHostErrorUnknown,
            {{kCFGetAddrInfoFailureKey, std::int64_t{status}},
             {plat::kLocalizedDescriptionKey,
              std::string("cannot resolve ") + *hostName_ + ": " + ::gai_strerror(status)}}));
        return;
    }
    if (!address) {
        failWithError(
            plat::Error(kCFErrorDomainCFNetwork, kCFHostErrorHostNotFound,
                        {{plat::kLocalizedDescriptionKey, *hostName_ + " has no IPv4 address"}}));
        return;
    }
    hostAddress_ = std::move(address);
    startWithAddress();
}

void SimplePing::startWithAddress() {
    const auto native = toLinux(*hostAddress_);
    // A non-IPv4 address, or one that cannot be converted, fails with EPROTONOSUPPORT before any
    // socket is opened.
    if (sockaddrFamily(*hostAddress_) != kFamilyInet || !native) {
        failWithError(posixError(EPROTONOSUPPORT));
        return;
    }
    // The datagram kind is tried first; it needs no privilege when the group is admitted.
    plat::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
    bool raw = false;
    if (fd) {
        // The kernel writes the socket's port as the echo identifier and hands a reply to the
        // socket of that port. It lets two sockets bind the same port, so the port is the one it
        // picks (none in use), and the identifier becomes that port.
        struct ::sockaddr_in local {};
        // The port and address stay zero, so bind() lets the kernel choose the port that
        // getsockname() then reads back.
        local.sin_family = AF_INET;
        socklen_t length = sizeof local;
        if (::bind(fd.get(), reinterpret_cast<const struct sockaddr*>(&local), sizeof local) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<struct sockaddr*>(&local), &length) != 0) {
            failWithError(posixError(errno));
            return;
        }
        // Moves the registry entry from the drawn identifier to the port.
        setIdentifier(ntohs(local.sin_port));
        // ICMP errors about our own requests (the host or its network unreachable) come as a
        // failed read, instead of a wait for replies that cannot come; without IP_RECVERR the
        // kernel drops them for ping sockets.
        const int on = 1;
        // connect() also fixes the peer, which is why sendPingWithData() can use send() without an
        // address on this kind of socket.
        if (::setsockopt(fd.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0 ||
            ::connect(fd.get(), native->get(), native->length) != 0) {
            failWithError(posixError(errno));
            return;
        }
    } else {
        // Saved because the second socket() call overwrites errno.
        const int datagramError = errno;
        fd.reset(::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
        if (!fd) {
            const int rawError = errno;
            failWithError(posixError(
                rawError, std::string("cannot open an ICMP socket (datagram: ") +
                              std::strerror(datagramError) + "; raw: " + std::strerror(rawError) +
                              "): the group is outside net.ipv4.ping_group_range and the "
                              "process lacks CAP_NET_RAW"));
            return;
        }
        // A raw socket is neither bound nor connected and keeps the drawn identifier.
        raw = true;
    }
    socket_ = std::move(fd);
    rawSocket_ = raw;
    std::weak_ptr<SimplePing> weak = weak_from_this();
    // Readiness is watched on the current thread's loop; the weak capture makes an event after
    // destruction do nothing.
    socketSource_ =
        plat::RunLoop::current().addFd(socket_.get(), plat::kReadable, [weak](std::uint32_t) {
            if (auto self = weak.lock()) {
                self->readable();
            }
        });
    // The delegate hears of the start only once the socket and its source are in place, so it may
    // send at once.
    if (auto delegate = delegate_.lock()) {
        delegate->simplePingDidStartWithAddress(*this, *hostAddress_);
    }
}

void SimplePing::sendPingWithData(const std::optional<std::vector<std::uint8_t>>& data) {
    // Keeps the pinger alive in case a delegate callback drops the last reference.
    auto keep = shared_from_this();
    const auto packet = icmp::echoRequest(identifier_, nextSequenceNumber_, data);
    int error = 0;
    if (!socket_) {
        error = EBADF;
    } else {
        // The raw socket is not connected, so each send names the host.
        const auto native = toLinux(*hostAddress_);
        const ssize_t sent =
            rawSocket_ ? ::sendto(socket_.get(), packet.data(), packet.size(), MSG_NOSIGNAL,
                                  native->get(), native->length)
                       : ::send(socket_.get(), packet.data(), packet.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            // A short send counts as failed with ENOBUFS, as does a failure that leaves errno at
            // 0.
            error = errno != 0 ? errno : ENOBUFS;
        } else if (static_cast<std::size_t>(sent) != packet.size()) {
            error = ENOBUFS;
        }
    }
    // Counts up even after a failure and wraps from 65535 to 0.
    ++nextSequenceNumber_;
    if (auto delegate = delegate_.lock()) {
        if (error == 0) {
            delegate->simplePingDidSendPacket(*this, packet);
        } else {
            delegate->simplePingDidFailToSendPacket(*this, packet, posixError(error));
        }
    }
}

void SimplePing::readable() {
    auto keep = shared_from_this();
    std::vector<std::uint8_t> buffer(kMaximumDatagram);
    std::uint8_t sender[kSenderAddressBuffer];
    socklen_t senderLength = sizeof sender;
    // Reads one datagram per readiness event; MSG_DONTWAIT keeps the loop from blocking if it has
    // already been taken.
    const ssize_t length = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                      reinterpret_cast<struct sockaddr*>(sender), &senderLength);
    if (length < 0) {
        // Nothing there or interrupted: the next readiness event tries again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return;
        }
        // On a datagram socket this is also how an ICMP error about our requests arrives, and it
        // stops the pinger.
        failWithError(posixError(errno));
        return;
    }
    // An empty datagram is treated as a broken connection.
    if (length == 0) {
        failWithError(posixError(EPIPE));
        return;
    }
    buffer.resize(static_cast<std::size_t>(length));
    // rawSocket_ says whether an IPv4 header comes first. The sequence number must be below the
    // next one: after sending 0, 1 and 2, a reply with 2 is accepted and one with 3 is not.
    const bool valid = icmp::isEchoReply(buffer, rawSocket_, identifier_, nextSequenceNumber_);
    if (auto delegate = delegate_.lock()) {
        if (valid) {
            delegate->simplePingDidReceivePingResponsePacket(*this, buffer);
        } else {
            delegate->simplePingDidReceiveUnexpectedPacket(*this, buffer);
        }
    }
}

void SimplePing::failWithError(const plat::Error& error) {
    // Stops before telling the delegate, so the delegate sees a stopped pinger and may start it
    // again.
    auto keep = shared_from_this();
    stop();
    if (auto delegate = delegate_.lock()) {
        delegate->simplePingDidFailWithError(*this, error);
    }
}

void SimplePing::stop() {
    endResolution();
    // The run-loop source is removed before the socket it watches is closed.
    socketSource_.reset();
    socket_.reset();
    rawSocket_ = false;
    // A pinger made from an address keeps it for the next start().
    if (hostName_) {
        hostAddress_.reset();
    }
}

}  // namespace velt
