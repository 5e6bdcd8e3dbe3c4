#pragma once
// Host names of URL texts ("scheme://[user@]host[:port]/path?query#fragment").

#include <optional>
#include <string>
#include <string_view>

namespace velt {

// The URL's host up to its first ":" (the port is not part of it); an IPv6 literal ("[::1]") gives
// the address without brackets. nullopt when the URL has no host or the host text begins with ":".
std::optional<std::string> hostname(std::string_view url);

}  // namespace velt
