/*
 * Parses and resolves URLs through the curl library's URL API, and percent-encodes single path
 * segments. Url::parse refuses empty text and text holding control, space or non-ASCII bytes, lets
 * a curl handle parse it with unsupported schemes allowed, then copies curl's normalized URL and
 * its parts into a Url. Url::resolve loads the base's text into a handle, sets the reference on
 * top of it, and runs the combined result back through parse. Handles and curl-allocated strings
 * are released by RAII wrappers.
 */
#include "plat/url.h"

#include <cstdlib>
#include <memory>

#include "curl_library.h"

namespace plat::http {

namespace {

// URL handles exist only once the library is loaded, so their helpers may assume it.
const detail::CurlLibrary& curl() {
    return *detail::curlLibrary();
}

struct UrlHandleDeleter {
    void operator()(CURLU* h) const { curl().url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// A handle for parsing, or none when the library cannot be loaded.
UrlHandle newHandle() {
    const detail::CurlLibrary* library = detail::curlLibrary();
    return UrlHandle(library != nullptr ? library->url() : nullptr);
}

struct CurlString {
    char* p = nullptr;
    ~CurlString() {
        if (p != nullptr) {
            curl().free(p);
        }
    }
};

// Gives nullopt when curl reports an error for the part or hands back no string; CurlString frees
// curl's allocation on every return path.
std::optional<std::string> part(CURLU* h, CURLUPart which) {
    CurlString s;
    if (curl().url_get(h, which, &s.p, 0) != CURLUE_OK || s.p == nullptr) {
        return std::nullopt;
    }
    return std::string(s.p);
}

bool hasForbiddenCharacters(std::string_view text) {
    for (unsigned char c : text) {
        // Bytes at or below 0x20 (controls and space) and at or above 0x7f (DEL and non-ASCII) are
        // refused before curl sees the text.
        if (c <= 0x20 || c >= 0x7f) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    if (text.empty() || hasForbiddenCharacters(text)) {
        return std::nullopt;
    }
    UrlHandle h = newHandle();
    if (!h) {
        return std::nullopt;
    }
    // curl needs a NUL-terminated string, which a string_view does not guarantee.
    const std::string copy(text);
    if (curl().url_set(h.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    Url url;
    auto full = part(h.get(), CURLUPART_URL);
    auto scheme = part(h.get(), CURLUPART_SCHEME);
    if (!full || !scheme) {
        return std::nullopt;
    }
    url.text_ = *full;
    url.scheme_ = *scheme;
    // A missing host becomes empty and a missing path "/"; query and fragment stay nullopt when
    // curl has none.
    url.host_ = part(h.get(), CURLUPART_HOST).value_or("");
    if (auto port = part(h.get(), CURLUPART_PORT)) {
        // port_ stays unset when curl reports no port; atoi yields 0 for text that is not digits.
        url.port_ = std::atoi(port->c_str());
    }
    url.path_ = part(h.get(), CURLUPART_PATH).value_or("/");
    url.query_ = part(h.get(), CURLUPART_QUERY);
    url.fragment_ = part(h.get(), CURLUPART_FRAGMENT);
    return url;
}

std::optional<Url> Url::resolve(std::string_view reference) const {
    if (hasForbiddenCharacters(reference)) {
        return std::nullopt;
    }
    UrlHandle h = newHandle();
    if (!h || curl().url_set(h.get(), CURLUPART_URL, text_.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                  CURLUE_OK) {
        return std::nullopt;
    }
    // Setting a URL on a handle that holds one resolves it as a reference against the old one.
    const std::string copy(reference);
    if (curl().url_set(h.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    auto full = part(h.get(), CURLUPART_URL);
    if (!full) {
        return std::nullopt;
    }
    // Reparsing gives the resolved URL the same character check and field extraction as parse.
    return parse(*full);
}

std::optional<std::string> escapePathSegment(std::string_view segment) {
    // Empty, "." and ".." are refused because, with '.' unreserved, they would pass through
    // unescaped and still act as a missing, current or parent segment.
    if (segment.empty() || segment == "." || segment == "..") {
        return std::nullopt;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (unsigned char c : segment) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // Each other byte becomes three characters: a space (0x20) becomes "%20", the byte
            // 0xC3 becomes "%C3".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

}  // namespace plat::http
