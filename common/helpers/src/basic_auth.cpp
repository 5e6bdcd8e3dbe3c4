/*
 * Builds the HTTP Basic header value from a user and password and stores it in a header map.
 */
#include "velt/basic_auth.h"

#include <vector>

#include "velt/base64.h"

namespace velt {

std::optional<std::string> basicAuthorizationValue(std::optional<std::string_view> user,
                                                   std::optional<std::string_view> password) {
    if (!user || !password) {
        return std::nullopt;
    }
    std::string credentials(*user);
    credentials += ':';
    credentials += *password;
    // Example: user "a" and password "b" give "a:b", which encodes as "Basic YTpi".
    return "Basic " +
           base64Encoding(std::vector<std::uint8_t>(credentials.begin(), credentials.end()));
}

void addBasicAuth(std::map<std::string, std::string, std::less<>>& headers,
                  std::optional<std::string_view> user, std::optional<std::string_view> password) {
    if (auto value = basicAuthorizationValue(user, password)) {
        // operator[] overwrites an existing Authorization entry; with either credential absent the
        // map is left untouched.
        headers["Authorization"] = std::move(*value);
    }
}

}  // namespace velt
