/*
 * Reads the media type and text of a response from its Content-Type header.
 */
#include "velt/HttpResponse.h"

#include "velt/response_encoding.h"

namespace velt {

std::optional<std::string> HttpResponse::mimetype() const {
    auto type = valueForHeader("Content-Type");
    if (!type) {
        return std::nullopt;
    }
    // With no ';', find gives npos and the whole value is kept; "text/html; charset=utf-8" yields
    // "text/html".
    return type->substr(0, type->find(';'));
}

StringEncoding HttpResponse::contentEncoding() const {
    plat::http::Response response;
    if (auto type = valueForHeader("Content-Type")) {
        response.headers.emplace("Content-Type", *type);
    }
    return velt::contentEncoding(response);
}

std::optional<std::string> HttpResponse::bodyString() const {
    return stringWithData(message_.body, contentEncoding());
}

}  // namespace velt
