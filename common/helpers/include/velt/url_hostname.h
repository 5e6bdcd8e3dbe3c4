#pragma once
// Host names of URL texts ("scheme://[user@]host[:port]/path?query#fragment").

#include <optional>
#include <string>
#include <string_view>

namespace velt {

// The URL's host up to its first ":" (the port is not part of it); an IPv6 literal ("[::1]") gives
// the address without brackets. nullopt when the URL has no host or the host text begins with ":".
std::optional<std::string> hostname(std::string_view url);
// "scheme://host[:port]path"; a host holding ":" (IPv6) is put in brackets, and a non-empty path
// without a leading "/" gets one.
std::string initWithScheme(std::string_view scheme, std::string_view hostname,
                           std::optional<int> port, std::string_view path);
// The URL's scheme, port and path with `hostname` as its host; query and fragment are dropped.
// nullopt when `url` has no "scheme://" authority.
std::optional<std::string> urlByReplacingHostname(std::string_view url, std::string_view hostname);

}  // namespace velt
