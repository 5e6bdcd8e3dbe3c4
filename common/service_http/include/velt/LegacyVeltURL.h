#pragma once
// Addresses of the service's API:
//   <service root>api/[v<version>/]<path>[?<query string>][#<anchor>]
// resolved as URL references against the service root.
//
// The service root is a setting: the environment variable VELT_SERVICE_ROOT, default
// "https://app.quillon.example/". Pure functions; any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "plat/url.h"

namespace velt {

inline constexpr const char* kDefaultServiceRoot = "https://app.quillon.example/";

// The web application's root address (ending in "/"): VELT_SERVICE_ROOT when set, else the
// default. nullopt when the setting is not an http or https URL.
std::optional<plat::http::Url> serviceRootURL();

// True for a network id in the service's form: 1 to 64 of A-Z a-z 0-9 "_" "-".
bool isServiceNetworkID(std::string_view networkID);

using URLQuery = std::map<std::string, std::string, std::less<>>;

// `reference`, then "?" and the query string when a query is given, then "#" and the anchor when
// one is given, resolved against `base`. nullopt when the result is not a valid URL.
std::optional<plat::http::Url> URLRelativeTo(const plat::http::Url& base,
                                             std::string_view reference,
                                             const std::optional<URLQuery>& query,
                                             const std::optional<std::string>& anchor);

class LegacyVeltURL {
  public:
    using Query = URLQuery;

    // nullopt when the result is not a valid URL (for example a blank in the path or anchor) or
    // the service root setting is invalid. `path` has no leading "/".
    static std::optional<plat::http::Url> veltAPIURLWithPath(
        std::string_view path, const std::optional<Query>& query,
        const std::optional<std::string>& anchor);
    static std::optional<plat::http::Url> veltAPIURLWithPath(std::string_view path);
    static std::optional<plat::http::Url> veltAPIURLWithVersion(
        std::int32_t version, std::string_view path, const std::optional<Query>& query,
        const std::optional<std::string>& anchor);
    static std::optional<plat::http::Url> veltAPIURLWithVersion(std::int32_t version,
                                                                std::string_view path,
                                                                const std::optional<Query>& query);

    // "client/networks/<id>/anchor.cer" under the API root. The id must be in the service's form
    // (isServiceNetworkID) and is escaped as one path segment; any other id gives nullopt, so no
    // caller-chosen text can redirect the download to another resource.
    static std::optional<plat::http::Url> anchorVerificationURLForNetworkID(
        std::string_view networkID);
};

}  // namespace velt
