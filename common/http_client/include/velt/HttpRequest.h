#pragma once
// HttpMessage: an HTTP request or response message (start line fields, header fields, body).
// HttpRequest: what a connection asks for, from which it makes its request message.
//
// Values; any thread, one at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plat/http.h"
#include "plat/url.h"

namespace velt {

inline constexpr const char* kCFHTTPVersion1_0 = "HTTP/1.0";
inline constexpr const char* kCFHTTPVersion1_1 = "HTTP/1.1";

struct HttpMessage {
    std::string httpVersion = kCFHTTPVersion1_1;
    // Requests.
    std::string method;
    std::optional<plat::http::Url> url;
    // Responses.
    std::int64_t statusCode = 0;
    // Names keep their spelling; look-ups ignore case. A field received several times holds its
    // values joined with ", ".
    plat::http::Headers headers;
    plat::http::Data body;

    std::optional<std::string> headerFieldValue(std::string_view name) const {
        return plat::http::valueForHeader(headers, name);
    }
    // Replaces any field of the same name, whatever its case.
    void setHeaderFieldValue(std::string_view name, std::string_view value);
};

class HttpRequest {
  public:
    static HttpRequest requestWithURL(plat::http::Url url) { return HttpRequest(std::move(url)); }
    explicit HttpRequest(plat::http::Url url) : url(std::move(url)) {}

    // A copy is the mutable copy: same URL, version, method, header entries and body.

    // The request message, or nullopt when one cannot be made: a method that is not an HTTP
    // token, a header name or value that would break its line, or a version other than
    // HTTP/1.0 and HTTP/1.1. With a body, "Content-Length" is its length, over any such entry
    // of `headers`.
    std::optional<HttpMessage> copyMessage() const;

    std::string httpVersion = kCFHTTPVersion1_1;
    std::string method = "GET";
    plat::http::Url url;
    plat::http::Headers headers;
    std::optional<plat::http::Data> body;
};

}  // namespace velt
