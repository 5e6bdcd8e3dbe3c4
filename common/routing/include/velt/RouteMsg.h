#pragma once
// RouteMsg: one message of the routing socket, kept in the BSD wire form (plat/route_wire.h):
// the 92-byte header as bytes, plus up to six socket addresses (BSD layout, see
// velt/sockaddr_blob.h). Built for adding or deleting a route, or parsed from received bytes.
//
// A plain value: copyable, no shared state, safe to use from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plat/value.h"

namespace velt {

class RouteMsg {
  public:
    using Bytes = std::vector<std::uint8_t>;
    using Header = std::array<std::uint8_t, 92>;
    static constexpr bool supportsSecureCoding = true;

    // An empty message: all zero but rtm_version 5.
    RouteMsg();
    // A message parsed from received bytes: the first min(size, 92) bytes become the header (the
    // rest stays zero); the addresses named in rtm_addrs are read after it, each rounded up to 4
    // bytes; an address that would run past the end is not taken, and reading stops there.
    explicit RouteMsg(std::span<const std::uint8_t> message);

    // Type 1, flags 0x801 (up, static); type 2, flags 0x2000800 (static, condemned). Each adds
    // the gateway flag with a gateway, and the host flag with no netmask or a 255.255.255.255 one.
    static RouteMsg addRouteForDestination(Bytes destination, std::optional<Bytes> gateway,
                                           std::optional<Bytes> netmask);
    static RouteMsg deleteRouteForDestination(Bytes destination, std::optional<Bytes> gateway,
                                              std::optional<Bytes> netmask);

    // For an add message: the delete message of the same route (destination, gateway, netmask),
    // carrying over genmask, ifp, ifa and rtm_index. nullopt for any other type.
    std::optional<RouteMsg> deleteMsg() const;

    // The wire bytes: header, then the present addresses in bit order, rtm_msglen and rtm_addrs
    // filled in. Each address is padded with zeros to a multiple of 4 bytes (an empty one takes
    // 4), the layout a reader of the message expects.
    Bytes message() const;
    Bytes messageWithPid(std::int32_t pid, std::int32_t seq) const;

    // "[RouteMsg: 0x<type> <destination CIDR> -> <gateway>]", then ": <error text>" when
    // rtm_errno is set. Absent addresses read "(null)".
    std::string description() const;

    // Archive form: {"header": 92 bytes, "destination": bytes, ...}; absent addresses are left
    // out.
    plat::Value encodeWithCoder() const;
    // nullopt when the archive is not a dictionary or a member has the wrong type. A header
    // longer than 92 bytes is cut to 92, a shorter one zero-filled.
    static std::optional<RouteMsg> initWithCoder(const plat::Value& archive);

    const Header& header() const { return header_; }

    std::uint8_t rtm_type() const;
    void setRtm_type(std::uint8_t type);
    std::uint16_t rtm_index() const;
    void setRtm_index(std::uint16_t index);
    std::int32_t rtm_flags() const;
    void setRtm_flags(std::int32_t flags);
    std::int32_t rtm_errno() const;

    const std::optional<Bytes>& destination() const { return addresses_[0]; }
    const std::optional<Bytes>& gateway() const { return addresses_[1]; }
    const std::optional<Bytes>& netmask() const { return addresses_[2]; }
    const std::optional<Bytes>& genmask() const { return addresses_[3]; }
    const std::optional<Bytes>& ifp() const { return addresses_[4]; }
    const std::optional<Bytes>& ifa() const { return addresses_[5]; }
    void setDestination(std::optional<Bytes> v) { addresses_[0] = std::move(v); }
    void setGateway(std::optional<Bytes> v) { addresses_[1] = std::move(v); }
    void setNetmask(std::optional<Bytes> v) { addresses_[2] = std::move(v); }
    void setGenmask(std::optional<Bytes> v) { addresses_[3] = std::move(v); }
    void setIfp(std::optional<Bytes> v) { addresses_[4] = std::move(v); }
    void setIfa(std::optional<Bytes> v) { addresses_[5] = std::move(v); }

  private:
    static RouteMsg routeForDestination(std::uint8_t type, std::int32_t flags, Bytes destination,
                                        std::optional<Bytes> gateway, std::optional<Bytes> netmask);

    Header header_{};
    std::array<std::optional<Bytes>, 6> addresses_;
};

}  // namespace velt
