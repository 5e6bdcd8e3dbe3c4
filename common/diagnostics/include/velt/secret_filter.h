#pragma once
// The one filter that keeps secrets out of text the system hands to people (the diagnostics
// report): whatever a quoted log or tool output holds, the filtered text has no private key, no
// token or password value, and no inline block of an OpenVPN configuration.
//
// What it removes, line by line (a log line may carry a whole PEM block or configuration with its
// line feeds escaped as "\n", so every rule also works inside one line):
//   - PEM blocks of keys other than public ones (private keys, encrypted or not, and OpenVPN's
//     static keys), from the BEGIN line to the END line, or to the end of the text when it has
//     none;
//   - the contents of the OpenVPN inline blocks (<ca>, <cert>, <key>, <tls-auth>, <tls-crypt>,
//     <tls-crypt-v2>, <secret>, <pkcs12>, <extra-certs>, <dh>, <auth-user-pass>,
//     <http-proxy-user-pass>, <connection>), tags kept;
//   - the value after a secret's name and ":" or "=" (quotes and blanks allowed around them): names
//     containing "password", "passwd", "passphrase", "token", "secret", "authorization", "cookie",
//     "api_key"/"apikey" or "private_key"/"privatekey", in any case ("authToken",
//     "X-Auth-Token: ...", "\"password\":\"...\"", "auth_token=..."); an authorization's scheme
//     word stays; a cookie header goes to the end of its line;
//   - the OpenVPN management interface's password line: what follows `password "<type>"`;
//   - the password of a URL's user part ("scheme://user:password@host");
//   - the management interface's credential encoding (the sentinel "__NGTV_VFGT55__" and what
//     follows it);
//   - every occurrence of a value the caller knows to be secret (the device's own token).
// A removed value reads "[removed]". Thread-safe (no state).

#include <string>
#include <string_view>
#include <vector>

namespace velt {

inline constexpr const char* kRedactedText = "[removed]";

std::string redactSecrets(std::string_view text, const std::vector<std::string>& knownSecrets = {});

}  // namespace velt
