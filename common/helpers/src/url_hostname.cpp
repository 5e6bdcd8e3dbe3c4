#include "velt/url_hostname.h"

namespace velt {

namespace {

struct Parts {
    std::string_view scheme;
    std::string_view host;  // as written: brackets of an IPv6 literal kept
    std::string_view port;  // digits after the host's ":", may be empty
    bool hasPort = false;
    std::string_view path;
};

// Splits "scheme://[user@]host[:port]path[?query][#fragment]"; nullopt without "scheme://".
std::optional<Parts> split(std::string_view url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) {
        return std::nullopt;
    }
    Parts parts;
    parts.scheme = url.substr(0, schemeEnd);
    std::string_view rest = url.substr(schemeEnd + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view tail =
        authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    parts.path = tail.substr(0, tail.find_first_of("?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::size_t hostEnd;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        hostEnd = close == std::string_view::npos ? authority.size() : close + 1;
    } else {
        hostEnd = authority.find(':');
        if (hostEnd == std::string_view::npos) {
            hostEnd = authority.size();
        }
    }
    parts.host = authority.substr(0, hostEnd);
    if (hostEnd < authority.size() && authority[hostEnd] == ':') {
        parts.hasPort = true;
        parts.port = authority.substr(hostEnd + 1);
    }
    return parts;
}

}  // namespace

std::optional<std::string> hostname(std::string_view url) {
    const auto parts = split(url);
    if (!parts || parts->host.empty()) {
        return std::nullopt;
    }
    std::string_view host = parts->host;
    if (host.starts_with('[')) {
        // An IPv6 literal: the address inside the brackets, which itself holds ":".
        if (!host.ends_with(']') || host.size() < 3) {
            return std::nullopt;
        }
        return std::string(host.substr(1, host.size() - 2));
    }
    return std::string(host);
}

std::string initWithScheme(std::string_view scheme, std::string_view hostname,
                           std::optional<int> port, std::string_view path) {
    std::string url(scheme);
    url += "://";
    const bool literal6 =
        hostname.find(':') != std::string_view::npos && !hostname.starts_with('[');
    if (literal6) {
        url += '[';
    }
    url += hostname;
    if (literal6) {
        url += ']';
    }
    if (port) {
        url += ':';
        url += std::to_string(*port);
    }
    if (!path.empty() && !path.starts_with('/')) {
        url += '/';
    }
    url += path;
    return url;
}

std::optional<std::string> urlByReplacingHostname(std::string_view url, std::string_view hostname) {
    const auto parts = split(url);
    if (!parts) {
        return std::nullopt;
    }
    std::string out = initWithScheme(parts->scheme, hostname, std::nullopt, parts->path);
    if (parts->hasPort) {
        // Insert the receiver's port text as written, before the path.
        const std::size_t pathStart = out.size() - parts->path.size();
        out.insert(pathStart, parts->port);
        out.insert(pathStart, 1, ':');
    }
    return out;
}

}  // namespace velt
