#include "velt/url_hostname.h"

namespace velt {

namespace {

// The host of "scheme://[user@]host[:port]path[?query][#fragment]" as written (brackets of an
// IPv6 literal kept); nullopt without "scheme://".
std::optional<std::string_view> hostPart(std::string_view url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) {
        return std::nullopt;
    }
    std::string_view rest = url.substr(schemeEnd + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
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
    return authority.substr(0, hostEnd);
}

}  // namespace

std::optional<std::string> hostname(std::string_view url) {
    const auto part = hostPart(url);
    if (!part || part->empty()) {
        return std::nullopt;
    }
    std::string_view host = *part;
    if (host.starts_with('[')) {
        // An IPv6 literal: the address inside the brackets, which itself holds ":".
        if (!host.ends_with(']') || host.size() < 3) {
            return std::nullopt;
        }
        return std::string(host.substr(1, host.size() - 2));
    }
    return std::string(host);
}

}  // namespace velt
