#pragma once
// Checks of the values a client sends (or a tunnel pushes) before any of them reaches an OpenVPN
// directive, a path, a URL or the system's settings. Each answers true only for the plain forms
// OpenVPN and the service use; anything else (blanks, line feeds, quotes, option-like text) is
// refused. Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velt::validation {

// A DNS name (letters, digits, "-" and "." in labels of 1-63, 253 at most) or an IPv4/IPv6
// address literal.
bool isValidHost(std::string_view host);
bool isValidPort(long port);
// An entry of the packet filter's permit list: an IPv4/IPv6 address, a CIDR range of one, or a
// host name of [A-Za-z0-9.-] not starting with "-" or "." (253 at most).
bool isValidPermitEntry(std::string_view entry);
// "udp", "tcp", "udp4", "udp6", "tcp4", "tcp6", "tcp-client".
bool isValidProtocol(std::string_view protocol);
// A cipher or digest name such as "AES-256-GCM" or "SHA256": 1-64 of A-Z a-z 0-9 "-" "_" ":",
// beginning with a letter or digit; never "none" or "null" in any case (no encryption or
// authentication at all).
bool isValidCryptoName(std::string_view name);
// The service's network id form: 1-64 of A-Z a-z 0-9 "_" "-".
bool isValidNetworkID(std::string_view networkID);
// One PEM block: its label ("CERTIFICATE") and the DER bytes its base64 lines hold.
struct PEMBlock {
    std::string label;
    std::vector<std::uint8_t> der;
};
inline const std::vector<std::string_view> kCertificateLabels{"CERTIFICATE"};
inline const std::vector<std::string_view> kPrivateKeyLabels{"PRIVATE KEY", "RSA PRIVATE KEY",
                                                             "EC PRIVATE KEY"};
// Text that is PEM blocks and nothing else: each block a "-----BEGIN <label>-----" line, base64
// lines, and an "-----END <label>-----" line with the same label, which must be one of `labels`.
// Lines end in "\n" or "\r\n"; empty lines may stand between blocks. The blocks in order, or
// nullopt for anything else: no block, text outside a block, an unclosed block, a label that
// differs or is not allowed, a body that is empty or not base64.
std::optional<std::vector<PEMBlock>> parsePEM(std::string_view text,
                                              const std::vector<std::string_view>& labels);
// "<absolute socket path> unix", the value of the "management" directive.
bool isValidManagementValue(std::string_view value);
// An absolute path without control characters, quotes or backslashes.
bool isPlainAbsolutePath(std::string_view path);

// A revocation-list path as the application sends it (the file system path itself; the directive
// writer quotes it). nullopt when it is not a plain absolute path.
struct CRLPath {
    std::string fileSystemPath;
};
std::optional<CRLPath> parseCRLPath(std::string_view received);

}  // namespace velt::validation
