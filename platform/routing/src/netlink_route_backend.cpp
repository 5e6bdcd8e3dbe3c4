/*
 * Carries out BSD route add and delete messages over rtnetlink and turns kernel route
 * notifications back into BSD messages. send() decodes the BSD message with route_wire, rebuilds
 * it as one RTM_NEWROUTE or RTM_DELROUTE request stamped with the message's rtm_seq, and waits on
 * the request socket for the NLMSG_ERROR acknowledgement carrying that sequence number. The
 * acknowledgement's error is written into a copy of the message as the echo. changesFd() opens a
 * second, non-blocking socket on the route multicast groups on its first call only. readChanges()
 * drains it, drops notifications whose port is the request socket's own, and translates the rest
 * with translateChange().
 */
#include "plat/netlink_route_backend.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "plat/route_wire.h"

namespace plat {

namespace rw = route_wire;

namespace {

// One receive buffer, used for each recv on either socket.
constexpr std::size_t kReceiveBufferSize = 32 * 1024;

// Any family other than IPv6 becomes AF_INET; decodeRouteRequest only yields the two IP families.
int linuxFamily(std::uint8_t bsdFamily) {
    return bsdFamily == rw::kFamilyInet6 ? AF_INET6 : AF_INET;
}

// Appends one route attribute to a request under construction.
void addAttribute(std::vector<std::uint8_t>& buf, std::uint16_t type,
                  const std::vector<std::uint8_t>& payload) {
    // rta_len counts the 4-byte attribute header plus the payload, while the space taken is
    // rounded up to 4 bytes. For a 4-byte IPv4 address both are 8; for a 16-byte IPv6 address both
    // are 20. resize zero-fills, so any padding is zero.
    rtattr attr{};
    attr.rta_type = type;
    attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
    const std::size_t start = buf.size();
    buf.resize(start + RTA_SPACE(payload.size()), 0);
    std::memcpy(buf.data() + start, &attr, sizeof attr);
    std::memcpy(buf.data() + start + RTA_LENGTH(0), payload.data(), payload.size());
}

std::vector<std::uint8_t> buildRequest(const rw::RouteRequest& req, std::uint32_t seq) {
    // Starts as the padded netlink header plus rtmsg; attributes are appended after it.
    std::vector<std::uint8_t> buf(NLMSG_SPACE(sizeof(rtmsg)), 0);
    rtmsg rt{};
    rt.rtm_family = static_cast<unsigned char>(linuxFamily(req.family));
    rt.rtm_dst_len = static_cast<unsigned char>(req.prefixLength);
    rt.rtm_table = RT_TABLE_MAIN;
    if (req.type == rw::kTypeAdd) {
        rt.rtm_protocol = RTPROT_STATIC;
        // A route without a gateway is reached directly on the link, so it gets link scope; a
        // gatewayed route gets universe scope.
        rt.rtm_scope = req.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
        rt.rtm_type = RTN_UNICAST;
    } else {
        // A delete matches any protocol, scope and type, as a BSD delete does.
        rt.rtm_scope = RT_SCOPE_NOWHERE;
    }
    std::memcpy(buf.data() + NLMSG_LENGTH(0), &rt, sizeof rt);
    // The destination is already masked to the prefix by decodeRouteRequest.
    addAttribute(buf, RTA_DST, req.destination);
    if (req.gateway) {
        addAttribute(buf, RTA_GATEWAY, *req.gateway);
    }
    // The header is written last because nlmsg_len must hold the final size after every attribute
    // is appended.
    nlmsghdr hdr{};
    hdr.nlmsg_len = static_cast<std::uint32_t>(buf.size());
    hdr.nlmsg_type = req.type == rw::kTypeAdd ? RTM_NEWROUTE : RTM_DELROUTE;
    // NLM_F_ACK makes the kernel answer success too, with an NLMSG_ERROR whose error is 0. send()
    // depends on this to always get an answer.
    hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    if (req.type == rw::kTypeAdd) {
        // NLM_F_EXCL makes the kernel refuse an add of an existing route with EEXIST instead of
        // replacing it.
        hdr.nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
    }
    // The BSD message's sequence number is reused, so send() can pick out this request's
    // acknowledgement.
    hdr.nlmsg_seq = seq;
    std::memcpy(buf.data(), &hdr, sizeof hdr);
    return buf;
}

// The bound socket, or an empty one with the errno in `error`.
UniqueFd openNetlink(std::uint32_t groups, int extraFlags, std::uint32_t* port, int* error) {
    // On failure the errno of whichever of socket, bind or getsockname failed is reported, and the
    // descriptor is closed by UniqueFd.
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | extraFlags, NETLINK_ROUTE));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    socklen_t len = sizeof local;
    // Binding with port 0 lets the kernel choose the port; getsockname reads back the port it
    // chose.
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        *error = errno;
        return {};
    }
    if (port) {
        *port = local.nl_pid;
    }
    return fd;
}

// One route notification as a BSD message; nullopt for what a BSD routing socket would not
// report (other tables, local and broadcast routes, other families).
std::optional<std::vector<std::uint8_t>> translateChange(const nlmsghdr* nh) {
    // Other message types on the route groups, such as rule or address messages, are ignored.
    if (nh->nlmsg_type != RTM_NEWROUTE && nh->nlmsg_type != RTM_DELROUTE) {
        return std::nullopt;
    }
    if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
        return std::nullopt;
    }
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(nh));
    // Only unicast IP routes are reported, so local, broadcast and other route types are dropped.
    if ((rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) || rt->rtm_type != RTN_UNICAST) {
        return std::nullopt;
    }
    rw::RouteChange change;
    change.family = rt->rtm_family == AF_INET6 ? rw::kFamilyInet6 : rw::kFamilyInet;
    const std::size_t width = rt->rtm_family == AF_INET6 ? 16 : 4;
    // Zeros stay when the notification has no RTA_DST, as for a default route with prefix 0.
    change.destination.assign(width, 0);
    change.prefixLength = rt->rtm_dst_len;
    // rtm_table holds only 8 bits; an RTA_TABLE attribute, when present, overrides it with the
    // full table id.
    std::uint32_t table = rt->rtm_table;
    std::uint32_t oif = 0;

    int attrLen = static_cast<int>(RTM_PAYLOAD(nh));
    for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
        const auto* data = static_cast<const std::uint8_t*>(RTA_DATA(a));
        const std::size_t len = RTA_PAYLOAD(a);
        switch (a->rta_type) {
            case RTA_DST:
                // An attribute whose length does not match the family's address width is ignored
                // rather than copied.
                if (len == width) {
                    change.destination.assign(data, data + len);
                }
                break;
            case RTA_GATEWAY:
                if (len == width) {
                    change.gateway = std::vector<std::uint8_t>(data, data + len);
                }
                break;
            case RTA_OIF:
                if (len == sizeof oif) {
                    std::memcpy(&oif, data, sizeof oif);
                }
                break;
            case RTA_TABLE:
                if (len == sizeof table) {
                    std::memcpy(&table, data, sizeof table);
                }
                break;
            default:
                break;
        }
    }
    if (table != RT_TABLE_MAIN) {
        return std::nullopt;
    }
    if (nh->nlmsg_type == RTM_DELROUTE) {
        change.type = rw::kTypeDelete;
    } else {
        // An RTM_NEWROUTE flagged NLM_F_REPLACE is reported as a change (type 3), and any other as
        // an add.
        change.type = (nh->nlmsg_flags & NLM_F_REPLACE) ? rw::kTypeChange : rw::kTypeAdd;
    }
    change.flags = rw::kFlagUp;
    if (change.gateway) {
        change.flags |= rw::kFlagGateway;
    }
    // A full-length prefix marks a host route: /32 for IPv4, /128 for IPv6.
    if (change.prefixLength == static_cast<int>(width * 8)) {
        change.flags |= rw::kFlagHost;
    }
    if (rt->rtm_protocol == RTPROT_STATIC || rt->rtm_protocol == RTPROT_BOOT) {
        change.flags |= rw::kFlagStatic;
    }
    // The interface index keeps only its low 16 bits, the width of the BSD index field.
    change.index = static_cast<std::uint16_t>(oif);
    change.pid = static_cast<std::int32_t>(nh->nlmsg_pid);
    change.seq = static_cast<std::int32_t>(nh->nlmsg_seq);
    return rw::encodeRouteChange(change);
}

}  // namespace

NetlinkRouteBackend::NetlinkRouteBackend() {
    requestFd_ = openNetlink(0, 0, &requestPort_, &openError_);
    // When the open fails, openError_ holds the errno and every send returns it.
    if (!requestFd_) {
        return;
    }
    // Acknowledgements need not carry the request back.
    const int one = 1;
    ::setsockopt(requestFd_.get(), SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
}

NetlinkRouteBackend::~NetlinkRouteBackend() = default;

// The lock is held for the whole exchange, so only one request waits for an answer on the socket
// at a time.
std::optional<RouteBackend::Bytes> NetlinkRouteBackend::send(std::span<const std::uint8_t> message,
                                                             std::chrono::milliseconds timeout,
                                                             int* error) {
    std::lock_guard lock(sendMutex_);
    auto fail = [&](int e) -> std::optional<Bytes> {
        if (error) {
            *error = e;
        }
        return std::nullopt;
    };
    if (!requestFd_) {
        return fail(openError_);
    }
    // The echo is the caller's exact bytes; only rtm_errno is overwritten, and only when the full
    // header is present.
    Bytes echo(message.begin(), message.end());
    auto answer = [&](int kernelError) -> std::optional<Bytes> {
        if (echo.size() >= rw::kHeaderLength) {
            rw::storeI32(echo, rw::kErrnoOffset, kernelError);
        }
        return echo;
    };

    const auto decoded = rw::decodeRouteRequest(message);
    // Nothing is sent to the kernel here; the decoding errno becomes the echo's rtm_errno and is
    // not a send failure.
    if (const int* e = std::get_if<int>(&decoded)) {
        // A BSD kernel reads the message and refuses it; so does this one.
        return answer(*e);
    }
    const auto seq = static_cast<std::uint32_t>(rw::loadI32(message, rw::kSeqOffset));
    const auto request = buildRequest(std::get<rw::RouteRequest>(decoded), seq);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t n;
    do {
        n = ::sendto(requestFd_.get(), request.data(), request.size(), 0,
                     reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return fail(errno);
    }

    // The deadline is fixed once, so EINTR and unrelated datagrams do not extend the total wait
    // beyond `timeout`.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::uint8_t> buf(kReceiveBufferSize);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A remaining time of exactly 0 still polls once without waiting; only a passed deadline
        // fails here.
        if (left.count() < 0) {
            return fail(ETIMEDOUT);
        }
        pollfd pfd{requestFd_.get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return fail(errno);
        }
        if (ready == 0) {
            return fail(ETIMEDOUT);
        }
        // MSG_DONTWAIT keeps recv from blocking if poll reported readiness but no datagram
        // remains; EAGAIN loops back to poll.
        const ssize_t got = ::recv(requestFd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return fail(errno);
        }
        int remaining = static_cast<int>(got);
        for (auto* nh = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(nh, remaining);
             nh = NLMSG_NEXT(nh, remaining)) {
            // Answers to earlier requests that timed out are skipped by their sequence number.
            if (nh->nlmsg_type != NLMSG_ERROR || nh->nlmsg_seq != seq ||
                nh->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                continue;
            }
            const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(nh));
            // nlmsgerr.error is a negative errno or 0, so negating it gives the BSD errno, e.g.
            // -17 becomes EEXIST.
            return answer(-err->error);
        }
    }
}

int NetlinkRouteBackend::changesFd() {
    // The open is tried at most once; if it fails, the empty descriptor is returned from then on
    // and readChanges() returns nothing.
    if (!changesTried_) {
        changesTried_ = true;
        int ignored = 0;
        changesFd_ =
            openNetlink(RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, SOCK_NONBLOCK, nullptr, &ignored);
    }
    return changesFd_.get();
}

std::vector<RouteBackend::Bytes> NetlinkRouteBackend::readChanges() {
    std::vector<Bytes> out;
    if (!changesFd_) {
        return out;
    }
    std::vector<std::uint8_t> buf(kReceiveBufferSize);
    // Bounded: a burst larger than this is read on the next readiness.
    for (int round = 0; round < 64; ++round) {
        const ssize_t got = ::recv(changesFd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (got < 0) {
            // EINTR and ENOBUFS both count as a round and retry the read.
            if (errno == EINTR || errno == ENOBUFS) {
                // ENOBUFS: the kernel dropped notifications that overflowed the buffer; go on.
                continue;
            }
            // EAGAIN ends the drain: no notification is waiting.
            break;
        }
        int remaining = static_cast<int>(got);
        for (auto* nh = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(nh, remaining);
             nh = NLMSG_NEXT(nh, remaining)) {
            // The kernel stamps a notification with the port of the socket whose request caused
            // it, so changes this backend made are skipped. Port 0 is excluded so
            // kernel-originated changes still pass when the request socket never opened.
            if (nh->nlmsg_pid == requestPort_ && requestPort_ != 0) {
                continue;
            }
            if (auto msg = translateChange(nh)) {
                out.push_back(std::move(*msg));
            }
        }
    }
    return out;
}

}  // namespace plat
