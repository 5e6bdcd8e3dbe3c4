#pragma once
// A request of the service's API that carries the device's credentials.

#include <optional>
#include <string>

#include "plat/http.h"
#include "plat/url.h"

namespace velt {

// What the request needs of the device's credentials. Either member may be absent.
struct ClientAPICredentials {
    std::optional<std::string> deviceID;
    std::optional<std::string> authToken;
};

// A mutable request with "Content-Type: application/x-www-form-urlencoded" and, when credentials
// with both members are given, HTTP Basic authentication deviceID:authToken. A plain value.
class MutableClientAPIRequest : public plat::http::Request {
  public:
    // Default cache policy and the default time-out (60 s).
    MutableClientAPIRequest(const plat::http::Url& url,
                            const std::optional<ClientAPICredentials>& credentials);
    MutableClientAPIRequest(const plat::http::Url& url, plat::http::CachePolicy cachePolicy,
                            plat::http::Seconds timeoutInterval,
                            const std::optional<ClientAPICredentials>& credentials);

    static MutableClientAPIRequest initGETWithURL(
        const plat::http::Url& url, const std::optional<ClientAPICredentials>& credentials);
    static MutableClientAPIRequest initGETWithURL(
        const plat::http::Url& url, plat::http::CachePolicy cachePolicy,
        plat::http::Seconds timeoutInterval,
        const std::optional<ClientAPICredentials>& credentials);
    static MutableClientAPIRequest initPOSTWithURL(
        const plat::http::Url& url, const std::optional<ClientAPICredentials>& credentials);
    static MutableClientAPIRequest initPOSTWithURL(
        const plat::http::Url& url, plat::http::CachePolicy cachePolicy,
        plat::http::Seconds timeoutInterval,
        const std::optional<ClientAPICredentials>& credentials);
    static MutableClientAPIRequest initDELETEWithURL(
        const plat::http::Url& url, const std::optional<ClientAPICredentials>& credentials);
    static MutableClientAPIRequest initDELETEWithURL(
        const plat::http::Url& url, plat::http::CachePolicy cachePolicy,
        plat::http::Seconds timeoutInterval,
        const std::optional<ClientAPICredentials>& credentials);

    // Sets the form content type and the Basic authentication of `credentials`.
    void addCommonParams(const std::optional<ClientAPICredentials>& credentials);
};

}  // namespace velt
