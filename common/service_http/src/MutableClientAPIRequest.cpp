/*
 * Builds form-encoded client API requests. Both constructors fill in url, cache policy and
 * timeout, then addCommonParams sets the Content-Type and, when credentials are given, Basic
 * authentication. The shorter constructor uses the protocol cache policy and the default timeout.
 * The init*WithURL factories build a request with one of these constructors and then set the HTTP
 * method through withMethod, so the method is the only thing the factories change.
 */
#include "velt/MutableClientAPIRequest.h"

#include "velt/basic_auth.h"

namespace velt {

MutableClientAPIRequest::MutableClientAPIRequest(
    const plat::http::Url& url, const std::optional<ClientAPICredentials>& credentials)
    : MutableClientAPIRequest(url, plat::http::CachePolicy::UseProtocolCachePolicy,
                              plat::http::kDefaultTimeoutInterval, credentials) {}

MutableClientAPIRequest::MutableClientAPIRequest(
    const plat::http::Url& url, plat::http::CachePolicy cachePolicy,
    plat::http::Seconds timeoutInterval, const std::optional<ClientAPICredentials>& credentials) {
    // The URL is kept in its string form.
    this->url = url.string();
    this->cachePolicy = cachePolicy;
    this->timeoutInterval = timeoutInterval;
    // Common parameters come after the other fields, and every request gets them regardless of
    // method, so GET and DELETE requests also carry the form Content-Type.
    addCommonParams(credentials);
}

namespace {
// Takes the request by value, so the factory's temporary is moved in, given its method and
// returned.
MutableClientAPIRequest withMethod(MutableClientAPIRequest request, const char* method) {
    request.method = method;
    return request;
}
}  // namespace

MutableClientAPIRequest MutableClientAPIRequest::initGETWithURL(
    const plat::http::Url& url, const std::optional<ClientAPICredentials>& credentials) {
    return withMethod(MutableClientAPIRequest(url, credentials), "GET");
}
MutableClientAPIRequest MutableClientAPIRequest::initGETWithURL(
    const plat::http::Url& url, plat::http::CachePolicy cachePolicy,
    plat::http::Seconds timeoutInterval, const std::optional<ClientAPICredentials>& credentials) {
    return withMethod(MutableClientAPIRequest(url, cachePolicy, timeoutInterval, credentials),
                      "GET");
}
MutableClientAPIRequest MutableClientAPIRequest::initPOSTWithURL(
    const plat::http::Url& url, const std::optional<ClientAPICredentials>& credentials) {
    return withMethod(MutableClientAPIRequest(url, credentials), "POST");
}
MutableClientAPIRequest MutableClientAPIRequest::initPOSTWithURL(
    const plat::http::Url& url, plat::http::CachePolicy cachePolicy,
    plat::http::Seconds timeoutInterval, const std::optional<ClientAPICredentials>& credentials) {
    return withMethod(MutableClientAPIRequest(url, cachePolicy, timeoutInterval, credentials),
                      "POST");
}
MutableClientAPIRequest MutableClientAPIRequest::initDELETEWithURL(
    const plat::http::Url& url, const std::optional<ClientAPICredentials>& credentials) {
    return withMethod(MutableClientAPIRequest(url, credentials), "DELETE");
}
MutableClientAPIRequest MutableClientAPIRequest::initDELETEWithURL(
    const plat::http::Url& url, plat::http::CachePolicy cachePolicy,
    plat::http::Seconds timeoutInterval, const std::optional<ClientAPICredentials>& credentials) {
    return withMethod(MutableClientAPIRequest(url, cachePolicy, timeoutInterval, credentials),
                      "DELETE");
}

void MutableClientAPIRequest::addCommonParams(
    const std::optional<ClientAPICredentials>& credentials) {
    // setValue takes the value first and the header name second.
    setValue("application/x-www-form-urlencoded", "Content-Type");
    if (credentials) {
        // Without credentials no authentication header is added. With credentials, addBasicAuth
        // writes into headers from the deviceID and authToken.
        addBasicAuth(headers, credentials->deviceID, credentials->authToken);
    }
}

}  // namespace velt
