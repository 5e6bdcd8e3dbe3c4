#pragma once
// The answer of an API request: status and headers, body, and the service's "errors" member.
//
// A response object is made for every outcome, failures included, by a QLKResponseClass in two
// steps (construction, then initWithHTTPResponse()), so a subclass's hooks run on a whole object.
// The body is read with the plain JSON reader: an object fills `errors` (its member "errors" when
// that is an object) and goes to populateWithJSONObject(), an array to populateWithJSONArray();
// anything else fills nothing. Plain values once made; one thread at a time.

#include <functional>
#include <memory>
#include <optional>

#include "plat/error.h"
#include "plat/http.h"
#include "plat/value.h"
#include "velt/SimpleHTTPResponse.h"
#include "velt/text_encodings.h"

namespace velt {

class QLKAPIResponse {
  public:
    QLKAPIResponse() = default;
    virtual ~QLKAPIResponse() = default;
    QLKAPIResponse(const QLKAPIResponse&) = delete;
    QLKAPIResponse& operator=(const QLKAPIResponse&) = delete;

    static std::shared_ptr<QLKAPIResponse> responseWithHTTPResponse(
        std::optional<plat::http::Response> httpResponse, plat::http::Data data);
    virtual void initWithHTTPResponse(std::optional<plat::http::Response> httpResponse,
                                      plat::http::Data data);

    // Domain "HTTP", code = the status (0 without a response), user information
    // {HTTPErrorResponseKey: the response} (none without a response).
    static plat::Error errorWithHTTPResponse(const std::optional<plat::http::Response>& response,
                                             const plat::http::Data& data);
    // Status 200 to 299.
    static bool isSuccessForResponse(const std::optional<plat::http::Response>& response);
    static bool isResponseSuccess(const std::optional<plat::http::Response>& response) {
        return isSuccessForResponse(response);
    }
    bool responseSuccess() const { return isSuccessForResponse(httpResponse_); }
    // Status 300 to 399.
    bool responseRedirect() const;
    static StringEncoding contentEncodingForResponse(const plat::http::Response& response);

    const std::optional<plat::http::Response>& httpResponse() const { return httpResponse_; }
    const plat::http::Data& data() const { return data_; }
    const std::optional<plat::Value::Dict>& errors() const { return errors_; }

  protected:
    virtual void populateWithJSONObject(const plat::Value::Dict& object) { (void)object; }
    virtual void populateWithJSONArray(const plat::Value::Array& array) { (void)array; }

  private:
    std::optional<plat::http::Response> httpResponse_;
    plat::http::Data data_;
    std::optional<plat::Value::Dict> errors_;
};

// How to make the response objects of a class, and its class-level error operation (which a
// subclass may hide with its own static errorWithHTTPResponse): the common library's response
// class, for this base.
using QLKResponseClass = ResponseClassOf<QLKAPIResponse>;

}  // namespace velt
