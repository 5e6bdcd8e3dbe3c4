/*
 * Turns an optional HTTP response and its body into response objects. SimpleHTTPResponse keeps
 * both and pulls a non-null "errors" entry out of the body when the body parses as a JSON object.
 * JSONURLResponse runs that step first, then decodes the body with the response's charset and
 * hands the parsed object or array to its populate hooks. errorWithHTTPResponse and
 * isResponseSuccess judge a response by its status code alone.
 */
#include "velt/SimpleHTTPResponse.h"

#include <string>

#include "plat/plain_json.h"
#include "velt/VeltErrors.h"
#include "velt/null_safe.h"
#include "velt/response_encoding.h"
#include "velt/response_status.h"
#include "velt/text_encodings.h"

namespace velt {

std::shared_ptr<SimpleHTTPResponse> SimpleHTTPResponse::responseWithHTTPResponse(
    std::optional<plat::http::Response> httpResponse, plat::http::Data data) {
    // Creation goes through the ResponseClass for SimpleHTTPResponse rather than a direct
    // constructor.
    return ResponseClass::of<SimpleHTTPResponse>().responseWithHTTPResponse(std::move(httpResponse),
                                                                            std::move(data));
}

void SimpleHTTPResponse::initWithHTTPResponse(std::optional<plat::http::Response> httpResponse,
                                              plat::http::Data data) {
    httpResponse_ = std::move(httpResponse);
    data_ = std::move(data);
    // Errors are cleared first, so a body that is not a JSON object leaves no errors from an
    // earlier initialisation.
    errors_.reset();
    // The raw bytes are parsed without regard to charset; an unparsable body or a non-object JSON
    // value leaves errors_ empty.
    if (auto json = plainJsonBody(data_); json && json->asDict()) {
        errors_ = nonNullObjectForKey(*json->asDict(), "errors");
    }
}

std::optional<plat::Value> plainJsonBody(const plat::http::Data& data) {
    // An empty body is never handed to the JSON parser.
    if (data.empty()) {
        return std::nullopt;
    }
    return plat::parsePlainJson(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

plat::Error SimpleHTTPResponse::errorWithHTTPResponse(
    const std::optional<plat::http::Response>& httpResponse, const plat::http::Data& /*data*/) {
    if (!httpResponse) {
        // With no response at all, the error has code 0 and no user info.
        return httpErrorWithCode(0);
    }
    // The status code becomes the error code and the response's value is stored under
    // HTTPErrorResponseKey; the body is not consulted.
    return httpErrorWithCode(httpResponse->statusCode,
                             plat::Value::Dict{{HTTPErrorResponseKey, httpResponse->toValue()}});
}

bool SimpleHTTPResponse::isResponseSuccess(
    const std::optional<plat::http::Response>& httpResponse) {
    // Only 2xx counts: 204 gives true, while 304 or a missing response gives false.
    return httpResponse && isSuccess(*httpResponse);
}

void JSONURLResponse::initWithHTTPResponse(std::optional<plat::http::Response> httpResponse,
                                           plat::http::Data data) {
    // The base step runs first, so the body is parsed twice: once as raw bytes for errors, and
    // again here after charset decoding.
    SimpleHTTPResponse::initWithHTTPResponse(std::move(httpResponse), std::move(data));
    if (this->data().empty()) {
        return;
    }
    // A missing response falls back to ISO Latin 1, the same fallback contentEncoding uses.
    const StringEncoding encoding =
        this->httpResponse() ? contentEncoding(*this->httpResponse()) : StringEncoding::ISOLatin1;
    const auto text = stringWithData(this->data(), encoding);
    if (!text) {
        return;
    }
    const auto json = plat::parsePlainJson(*text);
    if (!json) {
        return;
    }
    // A top-level JSON scalar such as a string or number calls neither populate hook.
    if (const auto* object = json->asDict()) {
        populateWithJSONObject(*object);
    } else if (const auto* array = json->asArray()) {
        populateWithJSONArray(*array);
    }
}

}  // namespace velt
