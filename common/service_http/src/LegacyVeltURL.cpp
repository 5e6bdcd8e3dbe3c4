/*
 * Builds service URLs in stages: the root comes from the VELT_SERVICE_ROOT environment variable or
 * kDefaultServiceRoot, an API prefix ("/api/" or "/api/vN/") is resolved against it, and the
 * caller's path, query and anchor are joined and resolved against that prefix. Every stage returns
 * nullopt on failure, so callers get either a complete URL or none.
 * anchorVerificationURLForNetworkID checks and escapes a network id before it becomes a path
 * segment.
 */
#include "velt/LegacyVeltURL.h"

#include <cstdlib>
#include <string>

#include "velt/url_arguments.h"

namespace velt {

std::optional<plat::http::Url> serviceRootURL() {
    const char* setting = std::getenv("VELT_SERVICE_ROOT");
    // A variable that is set but empty counts as unset, so the default root is used.
    std::string text = setting != nullptr && *setting != '\0' ? setting : kDefaultServiceRoot;
    // The trailing slash makes relative references resolve beneath the root's last path segment
    // instead of replacing it.
    if (text.back() != '/') {
        text.push_back('/');
    }
    auto url = plat::http::Url::parse(text);
    // Only http and https roots with a non-empty host are accepted; anything else yields nullopt
    // for every URL built from the root.
    if (!url || (url->scheme() != "https" && url->scheme() != "http") || url->host().empty()) {
        return std::nullopt;
    }
    return url;
}

std::optional<plat::http::Url> URLRelativeTo(const plat::http::Url& base,
                                             std::string_view reference,
                                             const std::optional<URLQuery>& query,
                                             const std::optional<std::string>& anchor) {
    // Query and anchor are appended before resolution, so the reference "client/x" with query and
    // anchor "top" becomes "client/x?<query>#top" and is then resolved as one reference; the
    // anchor is appended unescaped.
    std::string text(reference);
    if (query) {
        text += '?';
        text += URLQueryString(*query);
    }
    if (anchor) {
        text += '#';
        text += *anchor;
    }
    return base.resolve(text);
}

namespace {

std::optional<plat::http::Url> build(const std::string& apiRoot, std::string_view path,
                                     const std::optional<LegacyVeltURL::Query>& query,
                                     const std::optional<std::string>& anchor) {
    const auto root = serviceRootURL();
    if (!root) {
        return std::nullopt;
    }
    // The API root starts with '/', so it is resolved from the host's root path.
    const auto api = root->resolve(apiRoot);
    if (!api) {
        return std::nullopt;
    }
    return URLRelativeTo(*api, path, query, anchor);
}

}  // namespace

std::optional<plat::http::Url> LegacyVeltURL::veltAPIURLWithPath(
    std::string_view path, const std::optional<Query>& query,
    const std::optional<std::string>& anchor) {
    return build("/api/", path, query, anchor);
}

std::optional<plat::http::Url> LegacyVeltURL::veltAPIURLWithPath(std::string_view path) {
    return veltAPIURLWithPath(path, std::nullopt, std::nullopt);
}

std::optional<plat::http::Url> LegacyVeltURL::veltAPIURLWithVersion(
    std::int32_t version, std::string_view path, const std::optional<Query>& query,
    const std::optional<std::string>& anchor) {
    // Version 3 gives the prefix "/api/v3/".
    return build("/api/v" + std::to_string(version) + "/", path, query, anchor);
}

std::optional<plat::http::Url> LegacyVeltURL::veltAPIURLWithVersion(
    std::int32_t version, std::string_view path, const std::optional<Query>& query) {
    return veltAPIURLWithVersion(version, path, query, std::nullopt);
}

std::optional<plat::http::Url> LegacyVeltURL::anchorVerificationURLForNetworkID(
    std::string_view networkID) {
    // The id's form is checked first; escaping can still fail, and that failure also yields
    // nullopt.
    if (!isServiceNetworkID(networkID)) {
        return std::nullopt;
    }
    const auto segment = plat::http::escapePathSegment(networkID);
    if (!segment) {
        return std::nullopt;
    }
    // Resolves to <root>api/client/networks/<id>/anchor.cer.
    return veltAPIURLWithPath("client/networks/" + *segment + "/anchor.cer");
}

}  // namespace velt
