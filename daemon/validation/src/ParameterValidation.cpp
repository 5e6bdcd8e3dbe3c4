/*
 * Syntax checks for strings from clients or tunnels: host names and address literals, permit-list
 * entries, ports, protocols, crypto names, paths and PEM text. Addresses are tested with inet_pton
 * for both families, host names label by label, and PEM text line by line with at most one open
 * block.
 */
#include "veltd/ParameterValidation.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <string>

#include "velt/LegacyVeltURL.h"
#include "velt/base64.h"

namespace velt::validation {

namespace {

bool isAlnum(char c) {
    // ASCII only, independent of the locale.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An IPv4/IPv6 address, or a CIDR range of one whose prefix fits the family.
bool isAddressOrRange(std::string_view entry) {
    const std::size_t slash = entry.find('/');
    // Without a slash, substr takes the whole entry as the host.
    const std::string host(entry.substr(0, slash));
    unsigned char bytes[16];
    int bits = 0;
    if (::inet_pton(AF_INET, host.c_str(), bytes) == 1) {
        bits = 32;
    } else if (::inet_pton(AF_INET6, host.c_str(), bytes) == 1) {
        bits = 128;
    } else {
        return false;
    }
    if (slash == std::string_view::npos) {
        return true;
    }
    const std::string_view prefix = entry.substr(slash + 1);
    if (prefix.empty() || prefix.size() > 3 ||
        prefix.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    return std::stoi(std::string(prefix)) <= bits;
}

bool isBase64Char(char c) {
    return isAlnum(c) || c == '+' || c == '/' || c == '=';
}

// The label of a "-----<kind> <label>-----" line, or nullopt.
std::optional<std::string_view> boundaryLabel(std::string_view line, std::string_view kind) {
    constexpr std::string_view kDashes = "-----";
    // The length test requires at least one label character: "-----BEGIN CERTIFICATE-----" is 27
    // long, above the 16 for "BEGIN", and yields "CERTIFICATE".
    if (line.size() <= 2 * kDashes.size() + kind.size() + 1 ||
        line.substr(0, kDashes.size()) != kDashes ||
        line.substr(line.size() - kDashes.size()) != kDashes) {
        return std::nullopt;
    }
    line = line.substr(kDashes.size(), line.size() - 2 * kDashes.size());
    // kind must be followed by one space before the label.
    if (line.substr(0, kind.size()) != kind || line[kind.size()] != ' ') {
        return std::nullopt;
    }
    return line.substr(kind.size() + 1);
}

}  // namespace

bool isValidPermitEntry(std::string_view entry) {
    // Address forms are tried first; anything else must look like a host name.
    if (isAddressOrRange(entry)) {
        return true;
    }
    if (entry.empty() || entry.size() > 253 || entry.front() == '-' || entry.front() == '.') {
        return false;
    }
    return std::all_of(entry.begin(), entry.end(),
                       [](char c) { return isAlnum(c) || c == '.' || c == '-'; });
}

bool isValidHost(std::string_view host) {
    if (host.empty() || host.size() > 253) {
        return false;
    }
    const std::string text(host);
    std::array<unsigned char, 16> buffer{};
    // Address literals are accepted before the label rules, which "::1" would fail.
    if (inet_pton(AF_INET, text.c_str(), buffer.data()) == 1 ||
        inet_pton(AF_INET6, text.c_str(), buffer.data()) == 1) {
        return true;
    }
    std::string_view rest = host;
    // One trailing dot is dropped: "example.com." passes, "." leaves an empty label and fails.
    if (rest.back() == '.') {
        rest.remove_suffix(1);
    }
    while (true) {
        const auto dot = rest.find('.');
        const auto label = rest.substr(0, dot);
        // Each label is 1-63 letters, digits or hyphens, not starting or ending with "-"; "a..b"
        // fails on its empty label.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(),
                         [](char c) { return isAlnum(c) || c == '-'; })) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        rest.remove_prefix(dot + 1);
    }
}

bool isValidPort(long port) {
    return port >= 1 && port <= 65535;
}

bool isValidProtocol(std::string_view protocol) {
    static constexpr std::array<std::string_view, 7> kProtocols{"udp",  "tcp",  "udp4",      "udp6",
                                                                "tcp4", "tcp6", "tcp-client"};
    return std::find(kProtocols.begin(), kProtocols.end(), protocol) != kProtocols.end();
}

bool isValidCryptoName(std::string_view name) {
    // "none" switches encryption or authentication off, and OpenSSL's null algorithms do the
    // same under their own name: neither is a protection the service may choose.
    const auto isNull = [&](std::string_view off) {
        // Equal length plus a case-insensitive compare matches "NONE" or "Null" but not "nones".
        return name.size() == off.size() && ::strncasecmp(name.data(), off.data(), off.size()) == 0;
    };
    return !name.empty() && name.size() <= 64 && isAlnum(name.front()) &&
           std::all_of(name.begin(), name.end(),
                       [](char c) { return isAlnum(c) || c == '-' || c == '_' || c == ':'; }) &&
           !isNull("none") && !isNull("null");
}

bool isValidNetworkID(std::string_view networkID) {
    // The accepted form is whatever isServiceNetworkID accepts.
    return isServiceNetworkID(networkID);
}

std::optional<std::vector<PEMBlock>> parsePEM(std::string_view text,
                                              const std::vector<std::string_view>& labels) {
    std::vector<PEMBlock> blocks;
    std::optional<PEMBlock> open;  // the block being read
    std::string body;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack "\n".
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Outside a block only empty lines and a BEGIN line with an allowed label may appear.
        if (!open) {
            if (line.empty()) {
                continue;
            }
            const auto label = boundaryLabel(line, "BEGIN");
            if (!label || std::find(labels.begin(), labels.end(), *label) == labels.end()) {
                return std::nullopt;
            }
            open = PEMBlock{std::string(*label), {}};
            body.clear();
            continue;
        }
        if (const auto label = boundaryLabel(line, "END")) {
            auto der = dataWithBase64EncodedString(body);
            // The END label must match BEGIN's, and the body must decode to at least one byte.
            if (*label != open->label || body.empty() || !der || der->empty()) {
                return std::nullopt;
            }
            open->der = std::move(*der);
            blocks.push_back(std::move(*open));
            open.reset();
            continue;
        }
        // Inside a block an empty line or a non-base64 character rejects the whole text.
        if (line.empty() || !std::all_of(line.begin(), line.end(), isBase64Char)) {
            return std::nullopt;
        }
        body += line;
    }
    // An unclosed block, or text with no block, is refused.
    if (open || blocks.empty()) {
        return std::nullopt;
    }
    return blocks;
}

bool isPlainAbsolutePath(std::string_view path) {
    // At least two characters, so "/" alone is refused; 4096 caps the length.
    if (path.size() < 2 || path.front() != '/' || path.size() > 4096) {
        return false;
    }
    return std::none_of(path.begin(), path.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '\\';
    });
}

bool isValidManagementValue(std::string_view value) {
    constexpr std::string_view kSuffix = " unix";
    if (value.size() <= kSuffix.size() || value.substr(value.size() - kSuffix.size()) != kSuffix) {
        return false;
    }
    const auto path = value.substr(0, value.size() - kSuffix.size());
    // A space in the path is refused, so the only space is the one before "unix".
    return isPlainAbsolutePath(path) && path.find(' ') == std::string_view::npos;
}

std::optional<CRLPath> parseCRLPath(std::string_view received) {
    if (!isPlainAbsolutePath(received)) {
        return std::nullopt;
    }
    return CRLPath{std::string(received)};
}

}  // namespace velt::validation
