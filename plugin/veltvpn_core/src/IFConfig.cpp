/*
 * Configures a Linux network interface by name. IPv4 addresses are set through rtnetlink requests,
 * and MTU and flags through ioctls on the AF_INET datagram socket that initWithInterfaceName
 * opens. Each address call opens a fresh NetlinkSocket via withNetlink, builds a request with
 * addressRequest and appendAttribute, and runs it with transact, which matches answers by sequence
 * number. Methods return 0 on success or -1 with errno set.
 */
#include "veltvpn/IFConfig.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velt {

namespace {

// Interface names are cut to 15 bytes, so a copy into the zeroed 16-byte ifr_name (IFNAMSIZ) keeps
// its terminating NUL.
constexpr std::size_t kNameBytes = 15;

// One rtnetlink socket per request: the plug-in configures an interface a few times per tunnel,
// and a fresh socket never sees a stale answer.
class NetlinkSocket {
  public:
    NetlinkSocket() {
        fd_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        if (!fd_)
            return;
        // Bounds every wait for the kernel's answer.
        timeval timeout{1, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    bool isOpen() const { return static_cast<bool>(fd_); }

    // Sends one request and collects every answer up to its acknowledgement (or the end of a
    // dump). Each data message goes to `onMessage`. 0, or -1 with errno set.
    template <typename OnMessage>
    int transact(std::vector<std::uint8_t>& request, OnMessage onMessage) {
        // The length is taken here from the final vector size, so every attribute must be appended
        // before the call.
        auto* header = reinterpret_cast<nlmsghdr*>(request.data());
        header->nlmsg_len = static_cast<std::uint32_t>(request.size());
        // Each request gets a new sequence number; answers carrying any other number are ignored
        // below.
        header->nlmsg_seq = ++seq_;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_.get(), request.data(), request.size(), 0,
                     reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
            return -1;
        std::vector<std::uint8_t> buffer(32768);
        // At most 1024 reads are made per request. The one-second receive timeout ends a silent
        // wait as a failed recv with recv's errno, while running out of reads reports ETIMEDOUT.
        for (int reads = 0; reads < 1024; ++reads) {
            const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return -1;
            }
            auto remaining = static_cast<int>(got);
            for (auto* msg = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(msg, remaining);
                 msg = NLMSG_NEXT(msg, remaining)) {
                if (msg->nlmsg_seq != seq_)
                    continue;
                // NLMSG_DONE ends a dump. An NLMSG_ERROR with error 0 is the acknowledgement, and
                // a nonzero one carries a negated errno: -EEXIST becomes errno EEXIST.
                if (msg->nlmsg_type == NLMSG_DONE)
                    return 0;
                if (msg->nlmsg_type == NLMSG_ERROR) {
                    const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
                    if (err->error == 0)
                        return 0;
                    errno = -err->error;
                    return -1;
                }
                onMessage(msg);
            }
        }
        errno = ETIMEDOUT;
        return -1;
    }

  private:
    plat::UniqueFd fd_;
    std::uint32_t seq_ = 0;
};

std::vector<std::uint8_t> addressRequest(std::uint16_t type, std::uint16_t flags,
                                         const ifaddrmsg& message) {
    // The vector is zero-filled, so header and message fields that are not set start at 0;
    // transact fills in nlmsg_len and nlmsg_seq.
    std::vector<std::uint8_t> request(NLMSG_SPACE(sizeof(ifaddrmsg)));
    auto* header = reinterpret_cast<nlmsghdr*>(request.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = flags;
    std::memcpy(NLMSG_DATA(header), &message, sizeof message);
    return request;
}

void appendAttribute(std::vector<std::uint8_t>& request, std::uint16_t type, const void* data,
                     std::size_t length) {
    const std::size_t offset = request.size();
    // RTA_SPACE pads to netlink's 4-byte alignment while rta_len holds the unpadded length. A
    // 4-byte IPv4 address gives rta_len 8 and appends 8 bytes; a 3-byte payload gives rta_len 7
    // and still appends 8 bytes.
    request.resize(offset + RTA_SPACE(length));
    auto* attribute = reinterpret_cast<rtattr*>(request.data() + offset);
    attribute->rta_type = type;
    attribute->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(length));
    std::memcpy(RTA_DATA(attribute), data, length);
}

std::optional<in_addr> parseIPv4(const std::string& text) {
    in_addr address{};
    // inet_pton accepts only dotted-quad IPv4 text; anything else yields nullopt.
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    return address;
}

// The prefix length of a contiguous netmask; nullopt for any other.
std::optional<int> prefixLength(in_addr mask) {
    const std::uint32_t bits = ntohl(mask.s_addr);
    const int ones = __builtin_popcount(bits);
    const std::uint32_t expected = ones == 0 ? 0 : ~std::uint32_t{0} << (32 - ones);
    if (bits != expected)
        return std::nullopt;
    return ones;
}

// Deletes every IPv4 address of the interface `index`; -1 with errno EADDRNOTAVAIL when it has
// none.
int deleteAddresses(unsigned index, NetlinkSocket& netlink) {
    ifaddrmsg query{};
    query.ifa_family = AF_INET;
    auto dump = addressRequest(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, query);
    std::vector<std::vector<std::uint8_t>> deletions;
    // Deletions are only collected during the dump and sent after it ends. Calling transact from
    // inside the callback would change the sequence number and drop the dump's remaining answers.
    const int listed = netlink.transact(dump, [&](const nlmsghdr* msg) {
        if (msg->nlmsg_type != RTM_NEWADDR)
            return;
        const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(msg));
        if (address->ifa_index != index || address->ifa_family != AF_INET)
            return;
        // Each deletion copies the listed ifaddrmsg together with its local and peer address
        // attributes, which identify the address to remove.
        auto deletion = addressRequest(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK, *address);
        int length = static_cast<int>(IFA_PAYLOAD(msg));
        for (auto* attribute = IFA_RTA(address); RTA_OK(attribute, length);
             attribute = RTA_NEXT(attribute, length)) {
            if (attribute->rta_type == IFA_LOCAL || attribute->rta_type == IFA_ADDRESS)
                appendAttribute(deletion, attribute->rta_type, RTA_DATA(attribute),
                                RTA_PAYLOAD(attribute));
        }
        deletions.push_back(std::move(deletion));
    });
    if (listed != 0)
        return -1;
    if (deletions.empty()) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    int result = 0;
    // Every deletion is attempted; any failure makes the result -1, with errno left from the last
    // failing request.
    for (auto& deletion : deletions) {
        if (netlink.transact(deletion, [](const nlmsghdr*) {}) != 0)
            result = -1;
    }
    return result;
}

// Runs `body(index, netlink)` for the interface `ifname` on a fresh rtnetlink socket; -1 (errno
// set) when the interface or the socket is missing, else what `body` returns.
template <typename Body>
int withNetlink(const std::string& ifname, Body body) {
    // if_nametoindex returns 0 and sets errno for an unknown name.
    const unsigned index = ::if_nametoindex(ifname.c_str());
    if (index == 0)
        return -1;
    NetlinkSocket netlink;
    if (!netlink.isOpen())
        return -1;
    return body(index, netlink);
}

}  // namespace

std::unique_ptr<IFConfig> IFConfig::initWithInterfaceName(const std::string& interfaceName) {
    // This datagram socket serves only as the handle for the interface ioctls.
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return nullptr;
    // The constructor is protected for stand-ins; this local type reaches it for make_unique.
    struct Made final : IFConfig {
        Made(const std::string& name, int fd) : IFConfig(name, fd) {}
    };
    return std::make_unique<Made>(interfaceName, sock);
}

IFConfig::IFConfig(const std::string& interfaceName, int sock)
    : ifname_(interfaceName.substr(0, kNameBytes)), sock_(sock) {}

IFConfig::~IFConfig() = default;

int IFConfig::deleteAddress() {
    return withNetlink(ifname_, deleteAddresses);
}

int IFConfig::setAddress(const std::string& address, const std::optional<std::string>& destination,
                         const std::optional<std::string>& netmask) {
    const auto local = parseIPv4(address);
    const auto peer = destination ? parseIPv4(*destination) : local;
    const auto mask = netmask ? parseIPv4(*netmask) : parseIPv4("255.255.255.255");
    const auto prefix = mask ? prefixLength(*mask) : std::nullopt;
    // An unparsable address or a non-contiguous mask fails before any socket is opened.
    if (!local || !peer || !prefix) {
        errno = EINVAL;
        return -1;
    }
    return withNetlink(ifname_, [&](unsigned index, NetlinkSocket& netlink) {
        ifaddrmsg message{};
        message.ifa_family = AF_INET;
        message.ifa_prefixlen = static_cast<unsigned char>(*prefix);
        message.ifa_scope = RT_SCOPE_UNIVERSE;
        message.ifa_index = index;
        auto request = addressRequest(
            RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, message);
        appendAttribute(request, IFA_LOCAL, &*local, sizeof(in_addr));
        appendAttribute(request, IFA_ADDRESS, &*peer, sizeof(in_addr));
        return netlink.transact(request, [](const nlmsghdr*) {});
    });
}

int IFConfig::setMTU(std::int32_t mtu) {
    ifreq request{};
    std::memcpy(request.ifr_name, ifname_.data(), ifname_.size());
    request.ifr_mtu = mtu;
    return ::ioctl(sock_.get(), SIOCSIFMTU, &request) < 0 ? -1 : 0;
}

int IFConfig::setFlags(std::int16_t flags, std::int16_t mask) {
    ifreq request{};
    std::memcpy(request.ifr_name, ifname_.data(), ifname_.size());
    // The current flags are read first so that only the bits in mask change: current 0x1002 with
    // flags 1 and mask 1 becomes 0x1003.
    if (::ioctl(sock_.get(), SIOCGIFFLAGS, &request) < 0)
        return -1;
    request.ifr_flags = static_cast<short>((request.ifr_flags & ~mask) | (flags & mask));
    return ::ioctl(sock_.get(), SIOCSIFFLAGS, &request) < 0 ? -1 : 0;
}

}  // namespace velt
