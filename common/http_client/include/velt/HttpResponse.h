#pragma once
// HttpResponse: a received response message and what callers read from it. A connection's
// response class may be any subclass; it is made through the connection's response factory.
//
// Values; any thread, one at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velt/HttpRequest.h"
#include "velt/text_encodings.h"

namespace velt {

class HttpResponse {
  public:
    static std::unique_ptr<HttpResponse> responseWithMessage(HttpMessage message) {
        return std::make_unique<HttpResponse>(std::move(message));
    }
    explicit HttpResponse(HttpMessage message) : message_(std::move(message)) {}
    virtual ~HttpResponse() = default;

    const HttpMessage& message() const { return message_; }
    std::int64_t statusCode() const { return message_.statusCode; }
    std::optional<std::string> valueForHeader(std::string_view name) const {
        return message_.headerFieldValue(name);
    }
    const plat::http::Data& bodyData() const { return message_.body; }
    // "Content-Type" up to its first ";" (all of it without one); nullopt without the field.
    std::optional<std::string> mimetype() const;
    // The encoding named by the "charset" parameter of "Content-Type"; ISO Latin 1 without one or
    // for a name the system has no encoding of.
    StringEncoding contentEncoding() const;
    // The body decoded with contentEncoding(); nullopt when it does not decode.
    std::optional<std::string> bodyString() const;

  private:
    HttpMessage message_;
};

}  // namespace velt
