/*
 * Converts BSD-style socket-address blobs, laid out as a length byte, a family byte and then fixed
 * fields, to and from text, fixed structs and Linux native addresses. The builders make blobs from
 * host text, CIDR text, netmask bit counts and Unix paths. viewAs zero-extends a blob into a
 * struct so fields at fixed offsets can be read, and addr pulls out the raw address bytes used by
 * the string and CIDR formatters. toLinux and fromLinux translate to and from the platform's
 * sockaddr types, checking sizes first.
 */
#include "velt/sockaddr_blob.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

namespace velt {

namespace {

// The blob zero-extended (or cut) to `size` bytes, so fixed offsets can be read safely.
template <typename S>
S viewAs(const SockaddrData& data) {
    // A blob shorter than S leaves the remaining fields zero; for example, a 2-byte blob read as
    // BsdSockaddrIn gives port 0 and address 0.0.0.0.
    S out{};
    std::memcpy(&out, data.data(), std::min(data.size(), sizeof(S)));
    return out;
}

// The IPv4 layout is length, family, port in big-endian order at bytes 2 and 3 (port 80 becomes
// 0x00 0x50), then the address at bytes 4 to 7.
SockaddrData inet4(const std::uint8_t address[4], std::uint16_t port) {
    SockaddrData out(kInet4SockaddrLength, 0);
    out[0] = kInet4SockaddrLength;
    out[1] = kFamilyInet;
    out[2] = static_cast<std::uint8_t>(port >> 8);
    out[3] = static_cast<std::uint8_t>(port);
    std::memcpy(&out[4], address, 4);
    return out;
}

// For IPv6, bytes 4 to 7 stay zero, the address sits at bytes 8 to 23, and fromLinux later fills
// in the flowinfo and scope fields.
SockaddrData inet6(const std::uint8_t address[16], std::uint16_t port) {
    SockaddrData out(kInet6SockaddrLength, 0);
    out[0] = kInet6SockaddrLength;
    out[1] = kFamilyInet6;
    out[2] = static_cast<std::uint8_t>(port >> 8);
    out[3] = static_cast<std::uint8_t>(port);
    std::memcpy(&out[8], address, 16);
    return out;
}

// The prefix length of a mask: leading one bits of each byte up to the first zero byte.
int prefixLengthOfMask(const SockaddrData& mask) {
    std::size_t count = 0;
    switch (sockaddrFamily(mask)) {
        case kFamilyInet:
            count = 4;
            break;
        case kFamilyInet6:
            count = 16;
            break;
        default:
            // Masks of any other family yield prefix length 0.
            return 0;
    }
    const std::vector<std::uint8_t> bytes = addr(mask);
    int bits = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t b = bytes[i];
        if (b == 0) {
            break;
        }
        while (b & 0x80) {
            ++bits;
            b = static_cast<std::uint8_t>(b << 1);
        }
    }
    return bits;
}

// BSD inet_net_ntop for IPv4: whole octets, the masked partial octet, "/bits".
std::optional<std::string> cidr4(const std::uint8_t src[4], int bits) {
    if (bits < 0 || bits > 32) {
        return std::nullopt;
    }
    std::string out;
    if (bits == 0) {
        out = "0";
    }
    int octet = 0;
    for (int b = bits / 8; b > 0; --b) {
        out += std::to_string(src[octet++]);
        if (b > 1) {
            out += '.';
        }
    }
    if (const int b = bits % 8; b > 0) {
        if (!out.empty()) {
            out += '.';
        }
        // This keeps only the top b bits of the partial octet; for b = 4 the mask is 0xF0.
        const unsigned mask = ((1u << b) - 1u) << (8 - b);
        out += std::to_string(src[octet] & mask);
    }
    out += '/';
    out += std::to_string(bits);
    return out;
}

std::optional<std::string> cidr6(const std::uint8_t src[16], int bits) {
    if (bits < 0 || bits > 128) {
        return std::nullopt;
    }
    std::uint8_t masked[16] = {};
    for (int i = 0; i < 16; ++i) {
        // covered is the number of prefix bits falling in byte i, from 0 to 8. The low byte of
        // 0xFF00 >> covered has exactly those top bits set (3 gives 0xE0), so 2001:db8::1 with 32
        // bits prints "2001:db8::/32".
        const int covered = std::clamp(bits - i * 8, 0, 8);
        masked[i] = static_cast<std::uint8_t>(src[i] & (0xFF00u >> covered));
    }
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, masked, text, sizeof text) == nullptr) {
        return std::nullopt;
    }
    return std::string(text) + "/" + std::to_string(bits);
}

}  // namespace

std::optional<SockaddrData> dataWithUnixSockaddr(std::string_view path) {
    // No terminator is stored, and the length byte is path length + 2, so "/tmp/s" gets length 8.
    if (path.size() > kUnixPathMaximum || path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    SockaddrData out;
    out.reserve(path.size() + 2);
    out.push_back(static_cast<std::uint8_t>(path.size() + 2));
    out.push_back(kFamilyUnix);
    out.insert(out.end(), path.begin(), path.end());
    return out;
}

std::optional<SockaddrData> dataWithInet4SockaddrHost(std::string_view host, std::uint16_t port) {
    std::uint8_t address[4];
    // inet_pton needs a NUL-terminated string, hence the copy, and it returns 1 only for a valid
    // address.
    if (inet_pton(AF_INET, std::string(host).c_str(), address) != 1) {
        return std::nullopt;
    }
    return inet4(address, port);
}

std::optional<SockaddrData> dataWithInet6SockaddrHost(std::string_view host, std::uint16_t port) {
    std::uint8_t address[16];
    if (inet_pton(AF_INET6, std::string(host).c_str(), address) != 1) {
        return std::nullopt;
    }
    return inet6(address, port);
}

std::optional<SockaddrData> dataWithInetSockaddrHost(std::string_view host, std::uint16_t port) {
    // IPv4 is tried first, so "::1" fails that parse and comes back as an IPv6 blob.
    if (auto v4 = dataWithInet4SockaddrHost(host, port)) {
        return v4;
    }
    return dataWithInet6SockaddrHost(host, port);
}

std::optional<SockaddrData> dataWithInet4SockaddrCidr(std::string_view text,
                                                      SockaddrData* netmask) {
    // The parser writes only the significant bytes, so the rest must start as zero.
    std::uint8_t address[4] = {};
    const int bits = inet_net_pton(AF_INET, std::string(text).c_str(), address, sizeof address);
    if (bits < 0) {
        return std::nullopt;
    }
    if (netmask != nullptr) {
        *netmask = dataWithInet4SockaddrNetmaskBits(bits);
    }
    return inet4(address, 0);
}

SockaddrData dataWithInet4SockaddrNetmaskBits(int bits) {
    const int n = std::clamp(bits, 0, 32);
    // n == 0 is handled apart because shifting a 32-bit value by 32 is undefined; for n = 20 the
    // mask is 0xFFFFF000, giving 255.255.240.0.
    const std::uint32_t mask = n == 0 ? 0 : ~std::uint32_t{0} << (32 - n);
    const std::uint8_t address[4] = {
        static_cast<std::uint8_t>(mask >> 24), static_cast<std::uint8_t>(mask >> 16),
        static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask)};
    return inet4(address, 0);
}

BsdSockaddr sockaddr(const SockaddrData& data) {
    return viewAs<BsdSockaddr>(data);
}
BsdSockaddrIn sockaddr_in(const SockaddrData& data) {
    return viewAs<BsdSockaddrIn>(data);
}
BsdSockaddrIn6 sockaddr_in6(const SockaddrData& data) {
    return viewAs<BsdSockaddrIn6>(data);
}

std::uint8_t sockaddrFamily(const SockaddrData& data) {
    // Blobs shorter than two bytes get family 0, which every switch here treats as unsupported.
    return data.size() < 2 ? 0 : data[1];
}

std::vector<std::uint8_t> addr(const SockaddrData& data) {
    switch (sockaddrFamily(data)) {
        case kFamilyInet: {
            const BsdSockaddrIn in = sockaddr_in(data);
            return std::vector<std::uint8_t>(std::begin(in.sin_addr), std::end(in.sin_addr));
        }
        case kFamilyInet6: {
            const BsdSockaddrIn6 in6 = sockaddr_in6(data);
            return std::vector<std::uint8_t>(std::begin(in6.sin6_addr), std::end(in6.sin6_addr));
        }
        default:
            return {};
    }
}

std::optional<std::string> sockaddrAddrString(const SockaddrData& data) {
    char text[INET6_ADDRSTRLEN];
    const std::vector<std::uint8_t> bytes = addr(data);
    switch (sockaddrFamily(data)) {
        case kFamilyInet:
            // addr yields 4 or 16 bytes for these families because viewAs zero-extends short
            // blobs.
            return std::string(inet_ntop(AF_INET, bytes.data(), text, sizeof text));
        case kFamilyInet6:
            return std::string(inet_ntop(AF_INET6, bytes.data(), text, sizeof text));
        default:
            return std::nullopt;
    }
}

std::optional<std::string> sockaddrCidrStringWithBits(const SockaddrData& data, int bits) {
    const std::vector<std::uint8_t> bytes = addr(data);
    switch (sockaddrFamily(data)) {
        case kFamilyInet:
            return cidr4(bytes.data(), bits);
        case kFamilyInet6:
            return cidr6(bytes.data(), bits);
        default:
            return std::nullopt;
    }
}

std::optional<std::string> sockaddrCidrStringWithMask(const SockaddrData& data,
                                                      const SockaddrData& mask) {
    return sockaddrCidrStringWithBits(data, prefixLengthOfMask(mask));
}

std::optional<LinuxSockaddr> toLinux(const SockaddrData& data) {
    LinuxSockaddr out;
    switch (sockaddrFamily(data)) {
        case kFamilyInet: {
            // Unlike viewAs, a truncated blob is refused here rather than zero-extended. The port
            // is copied as stored, in network order on both sides.
            if (data.size() < kInet4SockaddrLength) {
                return std::nullopt;
            }
            const BsdSockaddrIn in = sockaddr_in(data);
            auto* native = reinterpret_cast<struct ::sockaddr_in*>(&out.storage);
            native->sin_family = AF_INET;
            native->sin_port = in.sin_port;
            std::memcpy(&native->sin_addr, in.sin_addr, 4);
            out.length = sizeof(struct ::sockaddr_in);
            return out;
        }
        case kFamilyInet6: {
            if (data.size() < kInet6SockaddrLength) {
                return std::nullopt;
            }
            const BsdSockaddrIn6 in6 = sockaddr_in6(data);
            auto* native = reinterpret_cast<struct ::sockaddr_in6*>(&out.storage);
            native->sin6_family = AF_INET6;
            native->sin6_port = in6.sin6_port;
            native->sin6_flowinfo = in6.sin6_flowinfo;
            std::memcpy(&native->sin6_addr, in6.sin6_addr, 16);
            native->sin6_scope_id = in6.sin6_scope_id;
            out.length = sizeof(struct ::sockaddr_in6);
            return out;
        }
        case kFamilyUnix: {
            // The length byte bounds the path; a blob shorter than it claims is refused.
            const std::size_t claimed = data[0];
            if (claimed < 2 || claimed > data.size() || claimed - 2 > kUnixPathMaximum) {
                return std::nullopt;
            }
            const std::size_t pathLength = claimed - 2;
            auto* native = reinterpret_cast<struct ::sockaddr_un*>(&out.storage);
            native->sun_family = AF_UNIX;
            std::memcpy(native->sun_path, data.data() + 2, pathLength);
            // The stored length counts the added terminator, so it is the path offset plus the
            // path length plus 1.
            native->sun_path[pathLength] = '\0';
            out.length =
                static_cast<socklen_t>(offsetof(struct ::sockaddr_un, sun_path) + pathLength + 1);
            return out;
        }
        default:
            return std::nullopt;
    }
}

std::optional<SockaddrData> fromLinux(const struct ::sockaddr* address, socklen_t length) {
    // The address must be long enough to hold at least the family field before that field is read.
    if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t))) {
        return std::nullopt;
    }
    switch (address->sa_family) {
        case AF_INET: {
            if (length < static_cast<socklen_t>(sizeof(struct ::sockaddr_in))) {
                return std::nullopt;
            }
            struct ::sockaddr_in in;
            std::memcpy(&in, address, sizeof in);
            SockaddrData out = inet4(reinterpret_cast<const std::uint8_t*>(&in.sin_addr), 0);
            // The port's raw bytes overwrite the zero written by inet4, keeping network order.
            std::memcpy(&out[2], &in.sin_port, 2);
            return out;
        }
        case AF_INET6: {
            if (length < static_cast<socklen_t>(sizeof(struct ::sockaddr_in6))) {
                return std::nullopt;
            }
            struct ::sockaddr_in6 in6;
            std::memcpy(&in6, address, sizeof in6);
            SockaddrData out = inet6(reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr), 0);
            std::memcpy(&out[2], &in6.sin6_port, 2);
            std::memcpy(&out[4], &in6.sin6_flowinfo, 4);
            // Flowinfo and scope id go to bytes 4 to 7 and 24 to 27, the same offsets toLinux
            // reads back.
            std::memcpy(&out[24], &in6.sin6_scope_id, 4);
            return out;
        }
        case AF_UNIX: {
            const auto pathOffset =
                static_cast<socklen_t>(offsetof(struct ::sockaddr_un, sun_path));
            if (length < pathOffset) {
                return std::nullopt;
            }
            const char* path = reinterpret_cast<const struct ::sockaddr_un*>(address)->sun_path;
            const std::size_t available = length - pathOffset;
            // strnlen bounds the path by the reported length, so a path without a terminator ends
            // there; dataWithUnixSockaddr then enforces the maximum length and rejects embedded
            // NUL bytes.
            const std::size_t pathLength = strnlen(path, available);
            return dataWithUnixSockaddr(std::string_view(path, pathLength));
        }
        default:
            return std::nullopt;
    }
}

}  // namespace velt
