/*
 * Checks strings received from callers before they are used as OpenVPN settings: hosts, ports,
 * protocol and cipher names, network IDs, PEM text, paths, management values and CRL paths. Every
 * check only inspects its input; a rejection is reported as false, or as nullopt for parseCRLPath.
 */
#include "veltd/ParameterValidation.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "velt/LegacyVeltURL.h"

namespace velt::validation {

namespace {

bool isAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isBase64Char(char c) {
    return isAlnum(c) || c == '+' || c == '/' || c == '=';
}

// For example, "-----BEGIN CERTIFICATE-----" passes with the label "CERTIFICATE". The label may
// hold only uppercase letters, digits and spaces, so "-----END -----" is rejected because its
// label is empty.
bool isPEMBoundary(std::string_view line) {
    constexpr std::string_view kDashes = "-----";
    for (std::string_view prefix :
         {std::string_view("-----BEGIN "), std::string_view("-----END ")}) {
        if (line.size() > prefix.size() + kDashes.size() &&
            line.substr(0, prefix.size()) == prefix &&
            line.substr(line.size() - kDashes.size()) == kDashes) {
            const auto label =
                line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
            return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
                return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
            });
        }
    }
    return false;
}

}  // namespace

bool isValidHost(std::string_view host) {
    if (host.empty() || host.size() > 253) {
        return false;
    }
    const std::string text(host);
    // 16 bytes is room for either an IPv4 or an IPv6 address, so any IP literal is accepted before
    // the name rules below are applied.
    std::array<unsigned char, 16> buffer{};
    if (inet_pton(AF_INET, text.c_str(), buffer.data()) == 1 ||
        inet_pton(AF_INET6, text.c_str(), buffer.data()) == 1) {
        return true;
    }
    std::string_view rest = host;
    // One trailing dot is allowed, so "vpn.example.com." passes. "." alone becomes an empty label
    // and fails, and so do "a..b" and "-a.com".
    if (rest.back() == '.') {
        rest.remove_suffix(1);
    }
    while (true) {
        const auto dot = rest.find('.');
        const auto label = rest.substr(0, dot);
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

// Port 0 is rejected.
bool isValidPort(long port) {
    return port >= 1 && port <= 65535;
}

// The name must match exactly, including case.
bool isValidProtocol(std::string_view protocol) {
    static constexpr std::array<std::string_view, 7> kProtocols{"udp",  "tcp",  "udp4",      "udp6",
                                                                "tcp4", "tcp6", "tcp-client"};
    return std::find(kProtocols.begin(), kProtocols.end(), protocol) != kProtocols.end();
}

// For example, "AES-256-GCM" passes, while "-x" and names longer than 64 characters fail.
bool isValidCryptoName(std::string_view name) {
    return !name.empty() && name.size() <= 64 && isAlnum(name.front()) &&
           std::all_of(name.begin(), name.end(),
                       [](char c) { return isAlnum(c) || c == '-' || c == '_' || c == ':'; });
}

bool isValidNetworkID(std::string_view networkID) {
    return isServiceNetworkID(networkID);
}

// Each string is split on '\n', and a trailing '\r' is removed from each line. A line passes if it
// is a boundary or contains only base64 characters, so empty lines pass, and an empty vector
// returns true.
bool areValidPEMLines(const std::vector<std::string>& strings) {
    for (const auto& text : strings) {
        std::string_view rest = text;
        while (true) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            if (!isPEMBoundary(line) &&
                !std::all_of(line.begin(), line.end(), [](char c) { return isBase64Char(c); })) {
                return false;
            }
            if (end == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(end + 1);
        }
    }
    return true;
}

// "/" alone is too short. Spaces are allowed, but control characters, DEL, both quote marks and
// backslashes are not.
bool isPlainAbsolutePath(std::string_view path) {
    if (path.size() < 2 || path.front() != '/' || path.size() > 4096) {
        return false;
    }
    return std::none_of(path.begin(), path.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '\\';
    });
}

// For example, "/run/x.sock unix" passes with the path "/run/x.sock". A space inside the path is
// rejected, because only the final " unix" may follow it.
bool isValidManagementValue(std::string_view value) {
    constexpr std::string_view kSuffix = " unix";
    if (value.size() <= kSuffix.size() || value.substr(value.size() - kSuffix.size()) != kSuffix) {
        return false;
    }
    const auto path = value.substr(0, value.size() - kSuffix.size());
    return isPlainAbsolutePath(path) && path.find(' ') == std::string_view::npos;
}

std::optional<CRLPath> parseCRLPath(std::string_view received) {
    std::string plain;
    plain.reserve(received.size());
    for (std::size_t i = 0; i < received.size(); ++i) {
        if (received[i] == '\\' && i + 1 < received.size() && received[i + 1] == ' ') {
            plain.push_back(' ');
            ++i;
        } else {
            plain.push_back(received[i]);
        }
    }
    if (!isPlainAbsolutePath(plain)) {
        return std::nullopt;
    }
    std::string directive;
    for (char c : plain) {
        if (c == ' ') {
            directive.push_back('\\');
        }
        directive.push_back(c);
    }
    return CRLPath{plain, directive};
}

}  // namespace velt::validation
