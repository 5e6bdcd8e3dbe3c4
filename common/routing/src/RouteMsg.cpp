/*
 * Builds, serializes and parses routing-socket messages, each held as a fixed-size header byte
 * array plus six optional address blobs whose slot order matches kArchiveKeys. The span
 * constructor copies the header and splits the trailing addresses into slots; message() reverses
 * this by appending each present slot with padding, then writing the total length and a bitmask of
 * present slots. The factories fill the header type and flags for add and delete requests, and
 * deleteMsg turns a decoded add into the matching delete. encodeWithCoder and initWithCoder
 * round-trip the same header and slots through a keyed plat::Value dictionary.
 */
#include "velt/RouteMsg.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "plat/route_wire.h"
#include "velt/sockaddr_blob.h"

namespace velt {

namespace rw = plat::route_wire;

namespace {

// Slot i of addresses_ is archived under key i and is also bit i of the address mask.
constexpr const char* kArchiveKeys[6] = {"destination", "gateway", "netmask",
                                         "genmask",     "ifp",     "ifa"};

}  // namespace

RouteMsg::RouteMsg() {
    // Only the version byte is set here; the factories and setters fill the rest.
    header_[rw::kVersionOffset] = rw::kVersion;
}

RouteMsg::RouteMsg(std::span<const std::uint8_t> message) {
    // At most the header length is copied, so a shorter message fills only the leading header
    // bytes.
    std::copy_n(message.begin(), std::min(message.size(), header_.size()), header_.begin());
    const rw::AddressSpans spans = rw::splitAddresses(message);
    // Absent spans leave their slot empty, so message() will not set that slot's bit.
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (spans[i]) {
            addresses_[i] = Bytes(spans[i]->begin(), spans[i]->end());
        }
    }
}

RouteMsg RouteMsg::routeForDestination(std::uint8_t type, std::int32_t flags, Bytes destination,
                                       std::optional<Bytes> gateway, std::optional<Bytes> netmask) {
    RouteMsg msg;
    msg.setRtm_type(type);
    msg.setDestination(std::move(destination));
    if (gateway) {
        msg.setGateway(std::move(gateway));
        // A gateway always adds the gateway flag on top of the caller's flags.
        flags |= rw::kFlagGateway;
    }
    bool host = true;
    if (netmask) {
        const BsdSockaddrIn mask = sockaddr_in(*netmask);
        host = std::all_of(std::begin(mask.sin_addr), std::end(mask.sin_addr),
                           [](std::uint8_t b) { return b == 0xff; });
        msg.setNetmask(std::move(netmask));
    }
    if (host) {
        flags |= rw::kFlagHost;
    }
    msg.setRtm_flags(flags);
    return msg;
}

RouteMsg RouteMsg::addRouteForDestination(Bytes destination, std::optional<Bytes> gateway,
                                          std::optional<Bytes> netmask) {
    return routeForDestination(rw::kTypeAdd, rw::kFlagUp | rw::kFlagStatic, std::move(destination),
                               std::move(gateway), std::move(netmask));
}

RouteMsg RouteMsg::deleteRouteForDestination(Bytes destination, std::optional<Bytes> gateway,
                                             std::optional<Bytes> netmask) {
    return routeForDestination(rw::kTypeDelete, rw::kFlagStatic | rw::kFlagCondemned,
                               std::move(destination), std::move(gateway), std::move(netmask));
}

std::optional<RouteMsg> RouteMsg::deleteMsg() const {
    if (rtm_type() != rw::kTypeAdd) {
        return std::nullopt;
    }
    // A missing destination is passed as an empty blob only to satisfy the factory, then cleared
    // on the next lines so the delete has no destination slot at all.
    RouteMsg msg = deleteRouteForDestination(destination().value_or(Bytes{}), gateway(), netmask());
    if (!destination()) {
        msg.setDestination(std::nullopt);
    }
    // The remaining slots and the interface index are carried over unchanged from the add.
    msg.setGenmask(genmask());
    msg.setIfp(ifp());
    msg.setIfa(ifa());
    msg.setRtm_index(rtm_index());
    return msg;
}

RouteMsg::Bytes RouteMsg::message() const {
    Bytes out(header_.begin(), header_.end());
    out.reserve(188);
    std::int32_t bits = 0;
    for (std::size_t i = 0; i < addresses_.size(); ++i) {
        if (!addresses_[i]) {
            continue;
        }
        const Bytes& a = *addresses_[i];
        out.insert(out.end(), a.begin(), a.end());
        // Each address is zero-padded up to rw::roundUp of its size before the next one starts.
        out.resize(out.size() + (rw::roundUp(a.size()) - a.size()), 0);
        bits |= 1 << i;
    }
    // Length and mask are written last because they depend on the assembled bytes; the length is
    // stored in 16 bits.
    rw::storeU16(out, rw::kMsglenOffset, static_cast<std::uint16_t>(out.size()));
    rw::storeI32(out, rw::kAddrsOffset, bits);
    return out;
}

// The pid and sequence go only into the returned copy; this object's header is unchanged.
RouteMsg::Bytes RouteMsg::messageWithPid(std::int32_t pid, std::int32_t seq) const {
    Bytes out = message();
    rw::storeI32(out, rw::kPidOffset, pid);
    rw::storeI32(out, rw::kSeqOffset, seq);
    return out;
}

std::string RouteMsg::description() const {
    std::string dst = "(null)";
    if (destination()) {
        std::optional<std::string> cidr;
        if (netmask()) {
            cidr = sockaddrCidrStringWithMask(*destination(), *netmask());
        } else {
            // No netmask means a host route: the whole address is the prefix.
            const int full = sockaddrFamily(*destination()) == kFamilyInet6 ? 128 : 32;
            cidr = sockaddrCidrStringWithBits(*destination(), full);
        }
        dst = cidr.value_or("(null)");
    }
    std::string gw = "(null)";
    if (gateway()) {
        gw = sockaddrAddrString(*gateway()).value_or("(null)");
    }
    std::string text = fmt::format("[RouteMsg: 0x{:x} {} -> {}]", rtm_type(), dst, gw);
    // A nonzero errno field in the header appends its strerror text.
    if (rtm_errno() != 0) {
        text += fmt::format(": {}", std::strerror(rtm_errno()));
    }
    return text;
}

// Absent slots are left out of the dictionary, so initWithCoder restores them as absent.
plat::Value RouteMsg::encodeWithCoder() const {
    plat::Value::Dict dict;
    dict["header"] = plat::Value::Data(header_.begin(), header_.end());
    for (std::size_t i = 0; i < addresses_.size(); ++i) {
        if (addresses_[i]) {
            dict[kArchiveKeys[i]] = plat::Value::Data(*addresses_[i]);
        }
    }
    return dict;
}

std::optional<RouteMsg> RouteMsg::initWithCoder(const plat::Value& archive) {
    const plat::Value::Dict* dict = archive.asDict();
    if (!dict) {
        return std::nullopt;
    }
    RouteMsg msg;
    // With no "header" key the default header, holding only the version byte, is kept. A present
    // header is zeroed first, so short data leaves trailing zeros and long data is cut; a header
    // of the wrong type fails the whole decode.
    if (const plat::Value* header = archive.find("header")) {
        const plat::Value::Data* data = header->asData();
        if (!data) {
            return std::nullopt;
        }
        msg.header_.fill(0);
        std::copy_n(data->begin(), std::min(data->size(), msg.header_.size()), msg.header_.begin());
    }
    for (std::size_t i = 0; i < msg.addresses_.size(); ++i) {
        const plat::Value* v = archive.find(kArchiveKeys[i]);
        // A missing or null key means an absent slot, but any other non-data value rejects the
        // archive.
        if (!v || v->isNull()) {
            continue;
        }
        const plat::Value::Data* data = v->asData();
        if (!data) {
            return std::nullopt;
        }
        msg.addresses_[i] = *data;
    }
    return msg;
}

// The accessors below read and write fixed offsets of header_ through the route_wire load and
// store helpers.
std::uint8_t RouteMsg::rtm_type() const {
    return header_[rw::kTypeOffset];
}
void RouteMsg::setRtm_type(std::uint8_t type) {
    header_[rw::kTypeOffset] = type;
}
std::uint16_t RouteMsg::rtm_index() const {
    return rw::loadU16(header_, rw::kIndexOffset);
}
void RouteMsg::setRtm_index(std::uint16_t index) {
    rw::storeU16(header_, rw::kIndexOffset, index);
}
std::int32_t RouteMsg::rtm_flags() const {
    return rw::loadI32(header_, rw::kFlagsOffset);
}
void RouteMsg::setRtm_flags(std::int32_t flags) {
    rw::storeI32(header_, rw::kFlagsOffset, flags);
}
std::int32_t RouteMsg::rtm_errno() const {
    return rw::loadI32(header_, rw::kErrnoOffset);
}

}  // namespace velt
