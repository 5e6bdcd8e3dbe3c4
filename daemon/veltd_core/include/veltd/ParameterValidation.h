#pragma once
// Checks of the values a client sends before any of them reaches an OpenVPN directive, a path or a
// URL. Each answers true only for the plain forms OpenVPN and the service use; anything else
// (blanks, line feeds, quotes, option-like text) is refused. Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velt::validation {

// A DNS name (letters, digits, "-" and "." in labels of 1-63, 253 at most) or an IPv4/IPv6
// address literal.
bool isValidHost(std::string_view host);
bool isValidPort(long port);
// "udp", "tcp", "udp4", "udp6", "tcp4", "tcp6", "tcp-client".
bool isValidProtocol(std::string_view protocol);
// A cipher or digest name such as "AES-256-GCM" or "SHA256": 1-64 of A-Z a-z 0-9 "-" "_" ":",
// beginning with a letter or digit.
bool isValidCryptoName(std::string_view name);
// The service's network id form: 1-64 of A-Z a-z 0-9 "_" "-".
bool isValidNetworkID(std::string_view networkID);
// Strings of PEM blocks as the application sends them: each string holds PEM boundary lines
// ("-----BEGIN X-----", "-----END X-----") or base64 lines, separated by "\r\n" or "\n".
bool areValidPEMLines(const std::vector<std::string>& strings);
// "<absolute socket path> unix", the value of the "management" directive.
bool isValidManagementValue(std::string_view value);
// An absolute path without control characters, quotes or backslashes.
bool isPlainAbsolutePath(std::string_view path);

// A revocation-list path as received (blanks may carry the application's backslash escapes): the
// file system path (escapes removed), and the directive form (every blank escaped, as OpenVPN's
// configuration reader expects). nullopt when the path is not a plain absolute path.
struct CRLPath {
    std::string fileSystemPath;
    std::string directiveValue;
};
std::optional<CRLPath> parseCRLPath(std::string_view received);

}  // namespace velt::validation
