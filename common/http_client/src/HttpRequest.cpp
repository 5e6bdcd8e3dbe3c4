/*
 * Builds the message a request sends, refusing a request whose method, version, header name or
 * header value is malformed. Fields are copied through setHeaderFieldValue(), which keeps one
 * entry per name whatever its case, and Content-Length is set from the body last.
 */
#include "velt/HttpRequest.h"

#include <algorithm>
#include <cctype>

namespace velt {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// RFC 9110 token: what a method and a header name may be.
bool isToken(std::string_view s) {
    constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    return !s.empty() && std::all_of(s.begin(), s.end(), [&](unsigned char c) {
        return std::isalnum(c) || kMarks.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

bool staysOnItsLine(std::string_view s) {
    // The explicit length 3 puts the NUL in the set; built from the literal alone, the view would
    // end before the NUL and miss it.
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

void HttpMessage::setHeaderFieldValue(std::string_view name, std::string_view value) {
    std::erase_if(headers,
                  [&](const auto& entry) { return equalsIgnoringCase(entry.first, name); });
    headers.emplace(std::string(name), std::string(value));
}

std::optional<HttpMessage> HttpRequest::copyMessage() const {
    if (!isToken(method) ||
        (httpVersion != kCFHTTPVersion1_0 && httpVersion != kCFHTTPVersion1_1)) {
        return std::nullopt;
    }
    HttpMessage message;
    message.httpVersion = httpVersion;
    message.method = method;
    message.url = url;
    for (const auto& [name, value] : headers) {
        if (!isToken(name) || !staysOnItsLine(value)) {
            return std::nullopt;
        }
        message.setHeaderFieldValue(name, value);
    }
    if (body) {
        message.body = *body;
        // Set after the copied headers, so it replaces a caller's Content-Length in any case:
        // "content-length: 99" with a 5-byte body ends as "Content-Length: 5".
        message.setHeaderFieldValue("Content-Length", std::to_string(body->size()));
    }
    return message;
}

}  // namespace velt
