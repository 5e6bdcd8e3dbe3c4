/*
 * Turns an HTTP response and its body into a response object. The response and bytes are stored
 * and the body is parsed as JSON. A dictionary-valued errors entry is kept, and then the parsed
 * dictionary or array goes to the subclass hook. Error building, the success test, redirect
 * detection and encoding detection are delegated to shared helpers.
 */
#include "qlnkit/QLKAPIResponse.h"

#include "velt/SimpleHTTPResponse.h"
#include "velt/null_safe.h"
#include "velt/response_encoding.h"
#include "velt/response_status.h"

namespace velt {

std::shared_ptr<QLKAPIResponse> QLKAPIResponse::responseWithHTTPResponse(
    std::optional<plat::http::Response> httpResponse, plat::http::Data data) {
    return QLKResponseClass::of<QLKAPIResponse>().responseWithHTTPResponse(std::move(httpResponse),
                                                                           std::move(data));
}

void QLKAPIResponse::initWithHTTPResponse(std::optional<plat::http::Response> httpResponse,
                                          plat::http::Data data) {
    httpResponse_ = std::move(httpResponse);
    data_ = std::move(data);
    // errors_ is cleared first, so a reused object keeps no errors from an earlier body. A body
    // that is not JSON, or JSON that is neither an object nor an array, reaches no hook.
    errors_.reset();
    const auto json = plainJsonBody(data_);
    if (!json) {
        return;
    }
    if (const auto* object = json->asDict()) {
        if (auto errors = nonNullObjectForKey(*object, "errors"); errors && errors->asDict()) {
            errors_ = *errors->asDict();
        }
        populateWithJSONObject(*object);
    } else if (const auto* array = json->asArray()) {
        populateWithJSONArray(*array);
    }
}

// The common library's rules: the same error, the same success test.
plat::Error QLKAPIResponse::errorWithHTTPResponse(
    const std::optional<plat::http::Response>& response, const plat::http::Data& data) {
    return SimpleHTTPResponse::errorWithHTTPResponse(response, data);
}

bool QLKAPIResponse::isSuccessForResponse(const std::optional<plat::http::Response>& response) {
    return SimpleHTTPResponse::isResponseSuccess(response);
}

bool QLKAPIResponse::responseRedirect() const {
    return httpResponse_ && isRedirect(*httpResponse_);
}

StringEncoding QLKAPIResponse::contentEncodingForResponse(const plat::http::Response& response) {
    return contentEncoding(response);
}

}  // namespace velt
