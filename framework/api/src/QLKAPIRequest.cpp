/*
 * Builds requests to the service: each factory makes a QLKAPIRequest from a URL, an optional cache
 * policy and timeout, and a DeviceCredentials pointer, then sets the HTTP method on the result.
 * The credentials pointer is read once, at construction, into a device ID and auth token pair, and
 * a null pointer gives a request with no credentials. The body is set separately from URL query
 * parameters. It is either the library's form data or the query text re-encoded as UTF-8, ASCII or
 * ISO Latin-1, and an encoding that cannot hold the text leaves the body unchanged.
 */
#include "qlnkit/QLKAPIRequest.h"

#include "velt/DeviceCredentials.h"
#include "velt/url_arguments.h"

namespace velt {

namespace {

// Takes the request by value and hands it back, so each factory sets the method on the new object
// in one expression.
QLKAPIRequest withMethod(QLKAPIRequest request, const char* method) {
    request.method = method;
    return request;
}

// UTF-8 text in a single-byte encoding; nullopt when a character has no form in it.
std::optional<plat::http::Data> encodeSingleByte(const std::string& text, unsigned maximum) {
    // Bytes are decoded one character at a time and each code point must fit in one byte below
    // maximum. Any failure discards all output built so far.
    plat::http::Data out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        unsigned codePoint = c;
        std::size_t length = 1;
        // A lead byte from 0xC0 to 0xDF needs a following byte in the string. For example 0xC3
        // 0xA9 gives (0x03 << 6) | 0x29 = 0xE9, which passes the Latin-1 limit 0xFF but not the
        // ASCII limit 0x7F. A lead byte that is the last byte of the text falls into the next
        // branch and fails.
        if (c >= 0xC0 && c < 0xE0 && i + 1 < text.size()) {
            codePoint = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            length = 2;
        } else if (c >= 0x80) {
            return std::nullopt;  // beyond U+07FF, or not UTF-8: no single-byte form here
        }
        // Plain ASCII bytes are checked too, so any byte above 0x7F fails when the limit is 0x7F.
        if (codePoint > maximum) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(codePoint));
        i += length;
    }
    return out;
}

}  // namespace

QLKAPIRequest::QLKAPIRequest(const Url& url, const DeviceCredentials* credentials)
    : MutableClientAPIRequest(url, credentialsOf(credentials)) {}

QLKAPIRequest::QLKAPIRequest(const Url& url, CachePolicy cachePolicy, Seconds timeoutInterval,
                             const DeviceCredentials* credentials)
    : MutableClientAPIRequest(url, cachePolicy, timeoutInterval, credentialsOf(credentials)) {}

std::optional<ClientAPICredentials> QLKAPIRequest::credentialsOf(
    const DeviceCredentials* credentials) {
    // A null pointer is not an error; the request is simply built without credentials.
    if (credentials == nullptr) {
        return std::nullopt;
    }
    return ClientAPICredentials{credentials->deviceID(), credentials->authToken()};
}

QLKAPIRequest QLKAPIRequest::initGETWithURL(const Url& url, const DeviceCredentials* credentials) {
    return withMethod(QLKAPIRequest(url, credentials), "GET");
}
QLKAPIRequest QLKAPIRequest::initGETWithURL(const Url& url, CachePolicy cachePolicy,
                                            Seconds timeoutInterval,
                                            const DeviceCredentials* credentials) {
    return withMethod(QLKAPIRequest(url, cachePolicy, timeoutInterval, credentials), "GET");
}
QLKAPIRequest QLKAPIRequest::initPOSTWithURL(const Url& url, const DeviceCredentials* credentials) {
    return withMethod(QLKAPIRequest(url, credentials), "POST");
}
QLKAPIRequest QLKAPIRequest::initPOSTWithURL(const Url& url, CachePolicy cachePolicy,
                                             Seconds timeoutInterval,
                                             const DeviceCredentials* credentials) {
    return withMethod(QLKAPIRequest(url, cachePolicy, timeoutInterval, credentials), "POST");
}
QLKAPIRequest QLKAPIRequest::initDELETEWithURL(const Url& url,
                                               const DeviceCredentials* credentials) {
    return withMethod(QLKAPIRequest(url, credentials), "DELETE");
}
QLKAPIRequest QLKAPIRequest::initDELETEWithURL(const Url& url, CachePolicy cachePolicy,
                                               Seconds timeoutInterval,
                                               const DeviceCredentials* credentials) {
    return withMethod(QLKAPIRequest(url, cachePolicy, timeoutInterval, credentials), "DELETE");
}

void QLKAPIRequest::setBodyWithParameters(const URLQuery& parameters) {
    body = URLQueryData(parameters);
}

bool QLKAPIRequest::setBodyWithParameters(const URLQuery& parameters, StringEncoding encoding) {
    // The query text is built once, and only its byte form depends on the encoding. An encoding
    // not listed in the switch leaves encoded empty, so the call returns false.
    const std::string text = URLQueryString(parameters);
    std::optional<plat::http::Data> encoded;
    switch (encoding) {
        case StringEncoding::UTF8:
            encoded = plat::http::Data(text.begin(), text.end());
            break;
        case StringEncoding::ASCII:
            encoded = encodeSingleByte(text, 0x7F);
            break;
        case StringEncoding::ISOLatin1:
            encoded = encodeSingleByte(text, 0xFF);
            break;
        default:
            break;
    }
    // On failure body keeps whatever it held before this call.
    if (!encoded) {
        return false;
    }
    body = std::move(*encoded);
    return true;
}

// The explicit velt:: qualifier is needed: inside the class, the unqualified name would find this
// member and call itself.
std::string QLKAPIRequest::URLQueryString(const URLQuery& parameters) {
    return velt::URLQueryString(parameters);
}

}  // namespace velt
