#pragma once
// One ICMP echo session with one IPv4 host.
//
// Made from a host name (resolved at start) or from an address (a BSD socket-address blob of
// velt/sockaddr_blob.h, family 2). start() opens an ICMP socket on the calling thread's run loop:
// a datagram ICMP socket when net.ipv4.ping_group_range admits the caller's group, else a raw one
// (root, CAP_NET_RAW); when neither opens, the pinger fails with the POSIX error of the raw socket
// and a description that says what is missing. The identifier drawn at creation is one no other
// pinger of the process holds.
//
// A datagram socket: the kernel writes the echo identifier from the socket's port, so the
// identifier becomes the port the kernel gives the socket at start (one no other ping socket of
// the namespace holds). It hands on replies without their IPv4 header. It is connected to the
// host, and an ICMP error about our requests (another host saying ours is unreachable) fails the
// pinger as a failed read. A raw socket hands on whole IPv4 packets, such errors among them as
// unexpected packets. Either way the delegate gets the datagram as the socket read it.
//
// Events go to the delegate on the run loop of the thread that called start(); the object belongs
// to that thread and must be stopped and destroyed there. Errors: the POSIX domain with the
// system's error numbers; name resolution errors are kCFErrorDomainCFNetwork code 1 (no IPv4
// address) or 2 (the resolver failed; its getaddrinfo code under kCFGetAddrInfoFailureKey).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/error.h"
#include "plat/run_loop.h"
#include "plat/unique_fd.h"
#include "velt/sockaddr_blob.h"

namespace velt {

inline constexpr const char* kCFErrorDomainCFNetwork = "kCFErrorDomainCFNetwork";
inline constexpr const char* kCFGetAddrInfoFailureKey = "kCFGetAddrInfoFailureKey";
inline constexpr std::int64_t kCFHostErrorHostNotFound = 1;
inline constexpr std::int64_t kCFHostErrorUnknown = 2;

class SimplePing;

// Every operation is optional: the defaults do nothing.
class SimplePingDelegate {
  public:
    virtual ~SimplePingDelegate() = default;
    virtual void simplePingDidStartWithAddress(SimplePing& pinger, const SockaddrData& address) {
        (void)pinger;
        (void)address;
    }
    // The pinger has stopped before this is called.
    virtual void simplePingDidFailWithError(SimplePing& pinger, const plat::Error& error) {
        (void)pinger;
        (void)error;
    }
    virtual void simplePingDidSendPacket(SimplePing& pinger,
                                         const std::vector<std::uint8_t>& packet) {
        (void)pinger;
        (void)packet;
    }
    virtual void simplePingDidFailToSendPacket(SimplePing& pinger,
                                               const std::vector<std::uint8_t>& packet,
                                               const plat::Error& error) {
        (void)pinger;
        (void)packet;
        (void)error;
    }
    virtual void simplePingDidReceivePingResponsePacket(SimplePing& pinger,
                                                        const std::vector<std::uint8_t>& packet) {
        (void)pinger;
        (void)packet;
    }
    virtual void simplePingDidReceiveUnexpectedPacket(SimplePing& pinger,
                                                      const std::vector<std::uint8_t>& packet) {
        (void)pinger;
        (void)packet;
    }
};

class SimplePing : public std::enable_shared_from_this<SimplePing> {
  public:
    // The socket kinds start() tries, in order.
    enum class SocketKind { Datagram, Raw };

    static std::shared_ptr<SimplePing> simplePingWithHostName(std::string hostName);
    static std::shared_ptr<SimplePing> simplePingWithHostAddress(SockaddrData hostAddress);
    // Exactly one of the two must be given (a programmer error otherwise: nullptr).
    static std::shared_ptr<SimplePing> initWithHostName(std::optional<std::string> hostName,
                                                        std::optional<SockaddrData> address);
    ~SimplePing();
    SimplePing(const SimplePing&) = delete;
    SimplePing& operator=(const SimplePing&) = delete;

    // Resolves the name first when there is no address; the outcome comes to the delegate. Does
    // nothing while already started.
    void start();
    // Ends the resolution and closes the socket; a pinger made with a name forgets the address it
    // resolved, so that the next start() resolves again. Nothing more reaches the delegate.
    void stop();
    // Sends one echo request with `data` as its payload (none: the default payload), then counts
    // the sequence number up (modulo 65536) whatever the outcome.
    void sendPingWithData(const std::optional<std::vector<std::uint8_t>>& data = std::nullopt);

    // Where the ICMP message starts in a received IPv4 packet (see icmp::icmpInPacket).
    static std::optional<std::size_t> icmpInPacket(const std::vector<std::uint8_t>& packet);

    const std::optional<std::string>& hostName() const { return hostName_; }
    const std::optional<SockaddrData>& hostAddress() const { return hostAddress_; }
    const std::weak_ptr<SimplePingDelegate>& delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<SimplePingDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    std::uint16_t identifier() const { return identifier_; }
    std::uint16_t nextSequenceNumber() const { return nextSequenceNumber_; }
    std::uint64_t userData() const { return userData_; }
    void setUserData(std::uint64_t userData) { userData_ = userData; }
    // The kind of the open socket; nullopt while none is open.
    std::optional<SocketKind> socketKind() const;
    bool isRunning() const { return resolution_ != nullptr || static_cast<bool>(socket_); }

  private:
    struct Resolution;

    SimplePing(std::optional<std::string> hostName, std::optional<SockaddrData> address);
    void startWithAddress();
    void resolved(int status, std::optional<SockaddrData> address);
    void readable();
    void failWithError(const plat::Error& error);
    void endResolution();
    void setIdentifier(std::uint16_t identifier);

    std::optional<std::string> hostName_;
    std::optional<SockaddrData> hostAddress_;
    std::weak_ptr<SimplePingDelegate> delegate_;
    std::uint16_t identifier_;
    std::uint16_t nextSequenceNumber_ = 0;
    std::uint64_t userData_ = 0;

    std::shared_ptr<Resolution> resolution_;
    std::unique_ptr<plat::Signal> resolutionDone_;
    plat::UniqueFd socket_;
    bool rawSocket_ = false;
    std::unique_ptr<plat::FdSource> socketSource_;
};

}  // namespace velt
