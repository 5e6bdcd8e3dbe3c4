#pragma once
// Response objects of the service HTTP layer.
//
// A response object is made by a ResponseClass in two steps, construction and then
// initWithHTTPResponse(), so that a subclass's hooks run on a fully built object. Response objects
// are plain values once made; they are handed to one thread at a time.

#include <functional>
#include <memory>
#include <optional>

#include "plat/error.h"
#include "plat/http.h"
#include "plat/value.h"

namespace velt {

class SimpleHTTPResponse {
  public:
    SimpleHTTPResponse() = default;
    virtual ~SimpleHTTPResponse() = default;
    SimpleHTTPResponse(const SimpleHTTPResponse&) = delete;
    SimpleHTTPResponse& operator=(const SimpleHTTPResponse&) = delete;

    // A SimpleHTTPResponse for the answer.
    static std::shared_ptr<SimpleHTTPResponse> responseWithHTTPResponse(
        std::optional<plat::http::Response> httpResponse, plat::http::Data data);

    // Stores both; when the body is a JSON object, `errors` is its member "errors" unless that is
    // null. A body that is not JSON leaves `errors` absent. Called once, right after construction.
    virtual void initWithHTTPResponse(std::optional<plat::http::Response> httpResponse,
                                      plat::http::Data data);

    // An error of HTTPErrorDomain whose code is the status (0 without a response), with user
    // information {HTTPErrorResponseKey: the response as a Value} (none without a response). The
    // body is not used.
    static plat::Error errorWithHTTPResponse(
        const std::optional<plat::http::Response>& httpResponse, const plat::http::Data& data);

    // Status 200 to 299; no response is never successful.
    bool responseSuccess() const { return isResponseSuccess(httpResponse_); }
    static bool isResponseSuccess(const std::optional<plat::http::Response>& httpResponse);

    const std::optional<plat::http::Response>& httpResponse() const { return httpResponse_; }
    const plat::http::Data& data() const { return data_; }
    const std::optional<plat::Value>& errors() const { return errors_; }

  private:
    std::optional<plat::http::Response> httpResponse_;
    plat::http::Data data_;
    std::optional<plat::Value> errors_;
};

// A response whose body is decoded as JSON in the response's text encoding and handed to a hook:
// an object to populateWithJSONObject(), an array to populateWithJSONArray(), anything else (or
// text that is not JSON) to neither.
class JSONURLResponse : public SimpleHTTPResponse {
  public:
    void initWithHTTPResponse(std::optional<plat::http::Response> httpResponse,
                              plat::http::Data data) override;

  protected:
    virtual void populateWithJSONObject(const plat::Value::Dict& object) { (void)object; }
    virtual void populateWithJSONArray(const plat::Value::Array& array) { (void)array; }
};

// The class of the response objects a session makes, for the response base class `Base` (this
// library's SimpleHTTPResponse, or a framework's own): how to make one, and the class-level error
// operation (which a subclass may hide with its own static errorWithHTTPResponse).
template <class Base>
struct ResponseClassOf {
    std::function<std::shared_ptr<Base>(std::optional<plat::http::Response>, plat::http::Data)>
        responseWithHTTPResponse;
    std::function<plat::Error(const std::optional<plat::http::Response>&, const plat::http::Data&)>
        errorWithHTTPResponse;

    template <class T>
    static ResponseClassOf of() {
        static_assert(std::is_base_of_v<Base, T>);
        return ResponseClassOf{
            [](std::optional<plat::http::Response> response, plat::http::Data data) {
                auto object = std::make_shared<T>();
                object->initWithHTTPResponse(std::move(response), std::move(data));
                return std::shared_ptr<Base>(std::move(object));
            },
            [](const std::optional<plat::http::Response>& response, const plat::http::Data& data) {
                return T::errorWithHTTPResponse(response, data);
            }};
    }
};
using ResponseClass = ResponseClassOf<SimpleHTTPResponse>;

// A service body read with the plain JSON reader; nullopt for an empty body or one that is not
// JSON. Every response class reads bodies this way.
std::optional<plat::Value> plainJsonBody(const plat::http::Data& data);

}  // namespace velt
