#pragma once
// HTTP Basic authentication.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velt {

// "Basic " + base64("user:password"); nullopt when either is absent. The bytes are UTF-8, which is
// ASCII for ASCII credentials.
std::optional<std::string> basicAuthorizationValue(std::optional<std::string_view> user,
                                                   std::optional<std::string_view> password);
// Sets the "Authorization" header in `headers`; nothing is set when either is absent.
void addBasicAuth(std::map<std::string, std::string, std::less<>>& headers,
                  std::optional<std::string_view> user, std::optional<std::string_view> password);

}  // namespace velt
