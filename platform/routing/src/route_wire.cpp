/*
 * Parses and builds route messages made of a fixed header followed by socket addresses.
 * splitAddresses slices out the addresses named by the header's address bitmask.
 * decodeRouteRequest turns an add or delete message into a RouteRequest (family, masked
 * destination, prefix length, optional gateway) or an errno value, and encodeRouteChange writes a
 * RouteChange back in the same layout. The sockaddr builders and the unnamed helpers share one
 * layout rule: byte 0 holds the length, byte 1 the family, and the address starts at byte 4 for
 * kFamilyInet and at byte 8 for kFamilyInet6.
 */
#include "plat/route_wire.h"

#include <algorithm>
#include <cerrno>

namespace plat::route_wire {

// Bit i of the header's address bitmask says that slot i is present. Present addresses follow the
// header in bit order, each starting with its own length byte and taking roundUp(length) bytes.
// Absent slots stay empty, and so does every slot after an address that runs past the message, so
// a truncated message yields only the addresses that fit whole.
AddressSpans splitAddresses(std::span<const std::uint8_t> message) {
    AddressSpans out{};
    if (message.size() < kHeaderLength) {
        return out;
    }
    const auto addrs = static_cast<std::uint32_t>(loadI32(message, kAddrsOffset));
    std::size_t offset = kHeaderLength;
    for (std::size_t bit = 0; bit < kAddressCount; ++bit) {
        if ((addrs & (1u << bit)) == 0) {
            continue;
        }
        if (offset >= message.size()) {
            break;
        }
        const std::size_t length = message[offset];
        if (length > message.size() - offset) {
            break;
        }
        out[bit] = message.subspan(offset, length);
        offset += roundUp(length);
    }
    return out;
}

Bytes inet4Sockaddr(std::span<const std::uint8_t, 4> address) {
    Bytes sa(kInet4SockaddrLength, 0);
    sa[0] = kInet4SockaddrLength;
    sa[1] = kFamilyInet;
    std::copy(address.begin(), address.end(), sa.begin() + 4);
    return sa;
}

Bytes inet6Sockaddr(std::span<const std::uint8_t, 16> address) {
    Bytes sa(kInet6SockaddrLength, 0);
    sa[0] = kInet6SockaddrLength;
    sa[1] = kFamilyInet6;
    std::copy(address.begin(), address.end(), sa.begin() + 8);
    return sa;
}

namespace {

std::size_t addressOffset(std::uint8_t family) {
    return family == kFamilyInet6 ? 8 : 4;
}
std::size_t addressWidth(std::uint8_t family) {
    return family == kFamilyInet6 ? 16 : 4;
}

// Sets the top `bits` bits of a `width`-byte mask, high bit first. For width 4 and bits 20, bytes
// 0 and 1 get 0xff, byte 2 gets 0xff << 4 truncated to 0xf0, and byte 3 stays 0, giving ff ff f0
// 00. Bits of zero or less give all zeros; bits beyond width * 8 give all ones.
Bytes maskBytes(std::size_t width, int bits) {
    Bytes mask(width, 0);
    for (std::size_t i = 0; i < width; ++i) {
        const int left = bits - static_cast<int>(i * 8);
        if (left >= 8) {
            mask[i] = 0xff;
        } else if (left > 0) {
            mask[i] = static_cast<std::uint8_t>(0xff << (8 - left));
        }
    }
    return mask;
}

// The address bytes of a socket address of `family`, zero-extended when the kernel trimmed it.
Bytes addressBytes(std::span<const std::uint8_t> sa, std::uint8_t family) {
    const std::size_t off = addressOffset(family);
    Bytes out(addressWidth(family), 0);
    for (std::size_t i = 0; i < out.size() && off + i < sa.size(); ++i) {
        out[i] = sa[off + i];
    }
    return out;
}

// Leading one bits of a contiguous mask; nullopt when ones follow a zero.
std::optional<int> prefixOf(const Bytes& mask) {
    // For example, ff ff f0 00 counts 20, while ff 00 ff 00 returns nullopt at the first one bit
    // of its third byte.
    int bits = 0;
    bool zeroSeen = false;
    for (std::uint8_t byte : mask) {
        for (int b = 7; b >= 0; --b) {
            const bool one = (byte >> b) & 1;
            if (one && zeroSeen) {
                return std::nullopt;
            }
            if (one) {
                ++bits;
            } else {
                zeroSeen = true;
            }
        }
    }
    return bits;
}

}  // namespace

// The mask is sized by the family and packed into that family's sockaddr, so the mask bytes sit
// where an address would.
Bytes netmaskSockaddr(std::uint8_t family, int bits) {
    const Bytes mask = maskBytes(addressWidth(family), bits);
    if (family == kFamilyInet6) {
        return inet6Sockaddr(std::span<const std::uint8_t, 16>(mask.data(), 16));
    }
    return inet4Sockaddr(std::span<const std::uint8_t, 4>(mask.data(), 4));
}

// Checks run in order and each failure returns its own errno. EINVAL covers framing, a missing or
// short destination, a non-contiguous netmask and a bad gateway. EPROTONOSUPPORT covers another
// version, EOPNOTSUPP any type but add and delete, and EAFNOSUPPORT a family other than
// kFamilyInet and kFamilyInet6.
std::variant<RouteRequest, int> decodeRouteRequest(std::span<const std::uint8_t> message) {
    // The length recorded in the header must equal the buffer's size exactly; extra or missing
    // bytes reject the message.
    if (message.size() < kHeaderLength || loadU16(message, kMsglenOffset) != message.size()) {
        return EINVAL;
    }
    if (message[kVersionOffset] != kVersion) {
        return EPROTONOSUPPORT;
    }
    RouteRequest req;
    req.type = message[kTypeOffset];
    if (req.type != kTypeAdd && req.type != kTypeDelete) {
        return EOPNOTSUPP;
    }
    const std::int32_t flags = loadI32(message, kFlagsOffset);
    const AddressSpans addrs = splitAddresses(message);
    const auto& dst = addrs[0];
    // Slot 0 is the destination; its byte 1 is the family that every other address is read in.
    if (!dst || dst->size() < 2) {
        return EINVAL;
    }
    req.family = (*dst)[1];
    if (req.family != kFamilyInet && req.family != kFamilyInet6) {
        return EAFNOSUPPORT;
    }
    const std::size_t width = addressWidth(req.family);
    if (dst->size() < addressOffset(req.family) + width) {
        return EINVAL;
    }
    req.destination = addressBytes(*dst, req.family);

    // Without a netmask, or with the host flag set, the route covers one address: 32 bits for
    // kFamilyInet, 128 for kFamilyInet6.
    req.prefixLength = static_cast<int>(width * 8);
    if (addrs[2] && (flags & kFlagHost) == 0) {
        // A netmask is read in the destination's family: kernels trim masks and may leave their
        // family byte 0.
        const auto prefix = prefixOf(addressBytes(*addrs[2], req.family));
        if (!prefix) {
            return EINVAL;
        }
        req.prefixLength = *prefix;
    }
    const Bytes mask = maskBytes(width, req.prefixLength);
    for (std::size_t i = 0; i < width; ++i) {
        req.destination[i] &= mask[i];
    }

    if (flags & kFlagGateway) {
        const auto& gw = addrs[1];
        // Unlike the netmask, the gateway must carry a full address and the destination's own
        // family byte.
        if (!gw || gw->size() < addressOffset(req.family) + width || (*gw)[1] != req.family) {
            return EINVAL;
        }
        req.gateway = addressBytes(*gw, req.family);
    }
    return req;
}

// The header is written first with zero placeholders for the address bitmask and the total length,
// which are stored only once every sockaddr has been appended.
Bytes encodeRouteChange(const RouteChange& change) {
    Bytes msg(kHeaderLength, 0);
    msg[kVersionOffset] = kVersion;
    msg[kTypeOffset] = change.type;
    storeU16(msg, kIndexOffset, change.index);
    storeI32(msg, kFlagsOffset, change.flags);
    storeI32(msg, kPidOffset, change.pid);
    storeI32(msg, kSeqOffset, change.seq);

    // A 16-byte address under kFamilyInet6 becomes an IPv6 sockaddr; any other address is cut or
    // zero-padded to 4 bytes and sent as IPv4.
    auto sockaddrOf = [&](const Bytes& address) {
        if (change.family == kFamilyInet6 && address.size() == 16) {
            return inet6Sockaddr(std::span<const std::uint8_t, 16>(address.data(), 16));
        }
        Bytes four(4, 0);
        std::copy_n(address.begin(), std::min<std::size_t>(4, address.size()), four.begin());
        return inet4Sockaddr(std::span<const std::uint8_t, 4>(four.data(), 4));
    };
    // Addresses are appended in slot order (destination, gateway, netmask), which is the order
    // splitAddresses reads them back in.
    std::int32_t bits = kAddrDestination;
    Bytes tail = sockaddrOf(change.destination);
    if (change.gateway) {
        bits |= kAddrGateway;
        const Bytes gw = sockaddrOf(*change.gateway);
        tail.insert(tail.end(), gw.begin(), gw.end());
    }
    const int full = change.family == kFamilyInet6 ? 128 : 32;
    // A full-length prefix sends no netmask, and decodeRouteRequest reads that back as a route of
    // full width.
    if (change.prefixLength < full) {
        bits |= kAddrNetmask;
        const Bytes mask = netmaskSockaddr(change.family, change.prefixLength);
        tail.insert(tail.end(), mask.begin(), mask.end());
    }
    msg.insert(msg.end(), tail.begin(), tail.end());
    storeI32(msg, kAddrsOffset, bits);
    storeU16(msg, kMsglenOffset, static_cast<std::uint16_t>(msg.size()));
    return msg;
}

}  // namespace plat::route_wire
