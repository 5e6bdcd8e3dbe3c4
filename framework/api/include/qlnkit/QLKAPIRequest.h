#pragma once
// The request of one API operation: method, form body and the device's authorization.
//
// Requests made by these initialisers carry "Content-Type: application/x-www-form-urlencoded"
// whatever their method, and "Authorization: Basic base64(<device id>:<auth token>)" when the
// credentials given hold both values (none otherwise). A plain value; any thread.

#include <optional>
#include <string>

#include "plat/http.h"
#include "plat/url.h"
#include "velt/LegacyVeltURL.h"
#include "velt/MutableClientAPIRequest.h"
#include "velt/text_encodings.h"

namespace velt {

class DeviceCredentials;

class QLKAPIRequest : public MutableClientAPIRequest {
  public:
    using Url = plat::http::Url;
    using CachePolicy = plat::http::CachePolicy;
    using Seconds = plat::http::Seconds;

    // `credentials` may be null. Method GET (the platform's default).
    QLKAPIRequest(const Url& url, const DeviceCredentials* credentials);
    QLKAPIRequest(const Url& url, CachePolicy cachePolicy, Seconds timeoutInterval,
                  const DeviceCredentials* credentials);

    static QLKAPIRequest initGETWithURL(const Url& url, const DeviceCredentials* credentials);
    static QLKAPIRequest initGETWithURL(const Url& url, CachePolicy cachePolicy,
                                        Seconds timeoutInterval,
                                        const DeviceCredentials* credentials);
    static QLKAPIRequest initPOSTWithURL(const Url& url, const DeviceCredentials* credentials);
    static QLKAPIRequest initPOSTWithURL(const Url& url, CachePolicy cachePolicy,
                                         Seconds timeoutInterval,
                                         const DeviceCredentials* credentials);
    static QLKAPIRequest initDELETEWithURL(const Url& url, const DeviceCredentials* credentials);
    static QLKAPIRequest initDELETEWithURL(const Url& url, CachePolicy cachePolicy,
                                           Seconds timeoutInterval,
                                           const DeviceCredentials* credentials);

    // What the request needs of the credentials (both values, either may be absent).
    static std::optional<ClientAPICredentials> credentialsOf(const DeviceCredentials* credentials);

    // The body: the query string of `parameters` in UTF-8.
    void setBodyWithParameters(const URLQuery& parameters);
    // In `encoding` (UTF-8, ASCII or ISO Latin 1); false, and the body unchanged, when a character
    // has no form in it.
    bool setBodyWithParameters(const URLQuery& parameters, StringEncoding encoding);
    static std::string URLQueryString(const URLQuery& parameters);
};

}  // namespace velt
