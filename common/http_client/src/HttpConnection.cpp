/*
 * Drives an HttpConnection through its steps, each step ending in the next one or in fail or
 * succeed. start calls restart, which goes to resolve (a HostResolver) and then resolved and send,
 * or straight to send. send calls openStream, which builds an HttpReadStream on the thread's
 * TransferDriver. That stream's end calls streamEnded, which fails, follows a redirect (restart
 * with the new request) or succeeds. Each notification and delegate call is followed by a check of
 * alive_ and generation_, because the callee may destroy or cancel the connection. Response bytes
 * collect in the connection's responseData_, which is cleared before each stream opens.
 */
#include "velt/HttpConnection.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "transfer_driver.h"
#include "velt/Logger.h"
#include "velt/SystemProxySettings.h"
#include "velt/VeltErrors.h"
#include "velt/url_hostname.h"

namespace velt {

namespace {

// Codes in the HTTP stream domain for failures the connection finds itself; the two below are
// codes of the velt error domain.
constexpr int kParseFailure = -1;
constexpr int kRedirectionLoop = -2;
constexpr int kBadURL = -3;
constexpr std::int64_t kNoIPv4Address = 7;
constexpr std::int64_t kCannotOpenStream = 8;

// The platform's TLS status codes for the two failures callers tell apart.
constexpr std::int32_t kSSLProtocolError = -9800;
constexpr std::int32_t kSSLCertificateChainInvalid = -9807;

// An error with no user info.
plat::Error httpStreamError(int code) {
    return plat::Error(kCFStreamErrorDomainHTTPText, code);
}

// The stream-error record of a failed exchange.
StreamError streamErrorOf(CURLcode result, long osErrno) {
    const auto posix = [&](int fallback) {
        return StreamError{kCFStreamErrorDomainPOSIX,
                           static_cast<std::int32_t>(osErrno != 0 ? osErrno : fallback)};
    };
    switch (result) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            // Every name failure, whatever its cause, reports EAI_NONAME.
            return {kCFStreamErrorDomainNetDB, EAI_NONAME};
        case CURLE_COULDNT_CONNECT:
            return posix(ECONNREFUSED);
        case CURLE_OPERATION_TIMEDOUT:
            return posix(ETIMEDOUT);
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return posix(ECONNRESET);
        case CURLE_PEER_FAILED_VERIFICATION:
            return {kCFStreamErrorDomainSSL, kSSLCertificateChainInvalid};
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return {kCFStreamErrorDomainSSL, kSSLProtocolError};
        default:
            return {kCFStreamErrorDomainCustom, static_cast<std::int32_t>(result)};
    }
}

// The answer could not be read as an HTTP response.
bool isParseFailure(CURLcode result) {
    // Nothing at all, a status line curl cannot read, or an answer without one (HTTP/0.9).
    return result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_GOT_NOTHING ||
           result == CURLE_UNSUPPORTED_PROTOCOL;
}

// The dotted text of an IPv4 sockaddr. It gives nullopt for IPv6 or for too few bytes; the copy
// avoids reading the byte vector through a misaligned pointer.
std::optional<std::string> ipv4Text(const SocketAddress& address) {
    if (address.size() < sizeof(sockaddr_in)) {
        return std::nullopt;
    }
    sockaddr_in in{};
    std::memcpy(&in, address.data(), sizeof in);
    if (in.sin_family != AF_INET) {
        return std::nullopt;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) {
        return std::nullopt;
    }
    return std::string(text);
}

// The URL's explicit port, else 443 for https and 80 for any other scheme.
int portOf(const plat::http::Url& url) {
    if (url.port()) {
        return *url.port();
    }
    return url.scheme() == "https" ? 443 : 80;
}

}  // namespace

// By default a redirect is followed unchanged.
std::optional<HttpRequest> HttpConnectionDelegate::httpConnectionWillSendRequestForRedirectResponse(
    HttpConnection&, const HttpRequest& request, const HttpResponse&) {
    return request;
}

void HttpConnectionDelegate::httpConnectionWillSendRequestToResolvedHost(HttpConnection&,
                                                                         const HttpRequest&,
                                                                         const SocketAddress&) {}

// One exchange on libcurl: the request message as an easy handle of the thread's driver, the
// body handed to the connection as it arrives, the end reported once.
class HttpReadStream {
  public:
    struct Target {
        std::optional<ProxyChoice> proxy;
        // "host:port:address:port": connect to the announced address.
        std::optional<std::string> connectTo;
    };

    // nullptr when curl cannot take the message.
    static std::unique_ptr<HttpReadStream> open(const HttpMessage& message, const Target& target,
                                                HttpConnection& connection) {
        // When configure fails, the stream is still destroyed, which releases its easy handle.
        std::unique_ptr<HttpReadStream> stream(new HttpReadStream(connection));
        if (!stream->configure(message, target)) {
            return nullptr;
        }
        HttpReadStream* self = stream.get();
        // `self` stays valid for the callback because the destructor removes the handle from the
        // driver before the stream goes.
        if (!detail::TransferDriver::current().add(
                stream->easy_, [self](CURLcode result) { self->ended(result); })) {
            return nullptr;
        }
        stream->added_ = true;
        return stream;
    }

    // The handle is removed from the driver before it is released, and the lists it points at are
    // freed only after both steps.
    ~HttpReadStream() {
        if (added_) {
            detail::TransferDriver::current().remove(easy_);
        }
        detail::TransferDriver::current().releaseEasy(easy_);
        curl_slist_free_all(headers_);
        curl_slist_free_all(connectTo_);
    }
    HttpReadStream(const HttpReadStream&) = delete;
    HttpReadStream& operator=(const HttpReadStream&) = delete;

    // The response's status, version and header fields as libcurl read them; nullopt without a
    // status.
    std::optional<HttpMessage> responseHeader() const {
        long status = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        // A status of 0 means libcurl read no status line.
        if (status <= 0) {
            return std::nullopt;
        }
        HttpMessage message;
        message.statusCode = status;
        long version = 0;
        curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version);
        // Any version other than 1.0 and 2.0 is reported as HTTP/1.1.
        message.httpVersion = version == CURL_HTTP_VERSION_1_0   ? kCFHTTPVersion1_0
                              : version == CURL_HTTP_VERSION_2_0 ? "HTTP/2.0"
                                                                 : kCFHTTPVersion1_1;
        curl_header* previous = nullptr;
        // Goes through the plain header fields of the last response only. A repeated field is
        // joined, so "Set-Cookie: a" and "Set-Cookie: b" give "a, b".
        while (curl_header* field = curl_easy_nextheader(easy_, CURLH_HEADER, -1, previous)) {
            previous = field;
            auto existing = message.headerFieldValue(field->name);
            message.setHeaderFieldValue(field->name, existing ? *existing + ", " + field->value
                                                              : std::string(field->value));
        }
        return message;
    }

    std::string detail() const { return errorBuffer_; }
    // libcurl's saved errno of the last failed connect; 0 when there is none.
    long osErrno() const {
        long value = 0;
        curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &value);
        return value;
    }

  private:
    // easy_ may be null when the driver has no handle to give; configure then fails.
    explicit HttpReadStream(HttpConnection& connection)
        : connection_(connection), easy_(detail::TransferDriver::current().acquireEasy()) {}

    // Returns false only when the URL, the protocol list, the header list or the connect-to entry
    // cannot be set; the other options are set without a check.
    bool configure(const HttpMessage& message, const Target& target) {
        if (easy_ == nullptr || !message.url) {
            return false;
        }
        // The body is copied into the stream because POSTFIELDS does not copy it and must stay
        // valid for the whole transfer.
        body_ = message.body;
        const std::string url = message.url->string();
        bool ok = curl_easy_setopt(easy_, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
        // No signals for libcurl's time-outs, in a process with several threads.
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
        // copyMessage allows only 1.0 and 1.1, so anything other than 1.0 asks for 1.1.
        curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION,
                         message.httpVersion == kCFHTTPVersion1_0 ? CURL_HTTP_VERSION_1_0
                                                                  : CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
        // A server that stops sending for a minute ends the exchange.
        curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, 60L);
        // HEAD goes through NOBODY so that libcurl does not wait for a body. Any other method, and
        // a GET with a body, is named explicitly; otherwise POSTFIELDS would turn it into POST.
        if (message.method == "HEAD") {
            curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
        } else if (message.method != "GET" || !message.body.empty()) {
            curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, message.method.c_str());
        }
        if (!body_.empty()) {
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body_.size()));
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
        }
        for (const auto& [name, value] : message.headers) {
            // "Name;" is curl's spelling of a field with an empty value.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            headers_ = curl_slist_append(headers_, line.c_str());
        }
        // The body goes at once, without waiting for an interim answer.
        headers_ = curl_slist_append(headers_, "Expect:");
        ok = ok && headers_ != nullptr &&
             curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_) == CURLE_OK;
        // Never the environment's proxy: the system settings or none.
        curl_easy_setopt(easy_, CURLOPT_PROXY, target.proxy ? target.proxy->proxy.c_str() : "");
        if (target.proxy && !target.proxy->noProxy.empty()) {
            curl_easy_setopt(easy_, CURLOPT_NOPROXY, target.proxy->noProxy.c_str());
        }
        if (target.connectTo) {
            // libcurl connects to the given address but keeps the URL's host for the Host field
            // and for TLS.
            connectTo_ = curl_slist_append(nullptr, target.connectTo->c_str());
            ok = ok && connectTo_ != nullptr &&
                 curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connectTo_) == CURLE_OK;
        }
        // An empty VELT_CA_FILE is ignored.
        if (const char* caFile = std::getenv("VELT_CA_FILE"); caFile != nullptr && *caFile) {
            curl_easy_setopt(easy_, CURLOPT_CAINFO, caFile);
        }
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpReadStream::onBytes);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        return ok;
    }

    // Room left is the maximum minus what is already collected, capped at zero so it cannot wrap
    // when the limit was lowered. Example: with a maximum of 100 and 90 bytes collected, a chunk
    // of 20 exceeds the 10 left, so the stream is flagged and libcurl aborts the transfer.
    static size_t onBytes(char* data, size_t size, size_t count, void* self) {
        auto* stream = static_cast<HttpReadStream*>(self);
        const size_t n = size * count;
        auto& collected = stream->connection_.responseData_;
        if (n > stream->connection_.maximumResponseSize_ -
                    std::min(collected.size(), stream->connection_.maximumResponseSize_)) {
            stream->tooLarge_ = true;
            return 0;  // ends the exchange
        }
        collected.insert(collected.end(), reinterpret_cast<const std::uint8_t*>(data),
                         reinterpret_cast<const std::uint8_t*>(data) + n);
        return n;
    }

  public:
    bool tooLarge() const { return tooLarge_; }

  private:
    // The header is read only after a successful transfer; libcurl's message text goes along for
    // the error's description.
    void ended(CURLcode result) {
        // The driver has let the handle go.
        added_ = false;
        auto header = result == CURLE_OK ? responseHeader() : std::nullopt;
        connection_.streamEnded(static_cast<int>(result), std::move(header), errorBuffer_);
    }

    HttpConnection& connection_;
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    curl_slist* connectTo_ = nullptr;
    plat::http::Data body_;
    bool added_ = false;
    bool tooLarge_ = false;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
};

std::unique_ptr<HttpConnection> HttpConnection::connectionWithRequest(
    const HttpRequest& request, std::weak_ptr<HttpConnectionDelegate> delegate) {
    return std::make_unique<HttpConnection>(request, std::move(delegate), true);
}

// The default factory makes a plain HttpResponse. A start from here runs with starting_ set, so no
// failure reaches the delegate before the caller holds the connection.
HttpConnection::HttpConnection(const HttpRequest& request,
                               std::weak_ptr<HttpConnectionDelegate> delegate,
                               bool startImmediately)
    : request_(request), delegate_(std::move(delegate)), responseFactory_([](HttpMessage message) {
          return HttpResponse::responseWithMessage(std::move(message));
      }) {
    if (startImmediately) {
        start();
    }
}

// Clearing the flag first stops any "will connect" notification and any deferred failure; cancel
// then only announces the end of the address.
HttpConnection::~HttpConnection() {
    owner_.check("~HttpConnection");
    *alive_ = false;
    cancel();
}

void HttpConnection::start() {
    owner_.check("start");
    if (started_) {
        return;
    }
    started_ = true;
    // While this is set, fail posts to the loop instead of calling the delegate.
    starting_ = true;
    restart();
    starting_ = false;
}

// The generation bump drops deferred failures and stops any step waiting after a callout. Dropping
// the resolver means its answer no longer matches, and closing the stream removes its handle, so
// no end is reported.
void HttpConnection::cancel() {
    owner_.check("cancel");
    ++generation_;
    resolver_.reset();
    hostname_.reset();
    setHostAddress(std::nullopt);
    closeStream();
}

void HttpConnection::restart() {
    // Clearing the address announces the end of any previous one before a new exchange.
    setHostAddress(std::nullopt);
    if (preresolve_) {
        resolve();
    } else {
        send();
    }
}

// Without a host name in the URL, the lookup is started with an empty name. A lookup that cannot
// start fails with code 7.
void HttpConnection::resolve() {
    const auto name = velt::hostname(request_.url.string());
    resolver_ = HostResolver::resolverWithHostname(name.value_or(""));
    if (!resolver_) {
        // The lookup could not even start: fail now rather than wait for a result that never
        // comes.
        fail(veltErrorWithCode(kNoIPv4Address));
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    HostResolver* resolver = resolver_.get();
    // The raw resolver pointer is kept only to compare identity with resolver_.
    resolver_->withAddresses([this, alive, resolver](const auto& addresses, const auto& error) {
        // Only the current resolver's answer counts.
        if (!alive.expired() && resolver_.get() == resolver) {
            resolved(addresses, error);
        }
    });
}

void HttpConnection::resolved(const std::optional<std::vector<SocketAddress>>& addresses,
                              const std::optional<plat::Error>& error) {
    if (error) {
        fail(*error);
        return;
    }
    std::optional<SocketAddress> chosen;
    for (const auto& address : addresses ? *addresses : std::vector<SocketAddress>{}) {
        if (ipv4Text(address)) {
            chosen = address;
            break;
        }
    }
    if (!chosen) {
        fail(veltErrorWithCode(kNoIPv4Address));
        return;
    }
    // hostname_ is set only here, and openStream connects to the address only when both this name
    // and the address are set.
    hostname_ = velt::hostname(request_.url.string());
    const auto generation = generation_;
    std::weak_ptr<bool> alive = alive_;
    if (hostname_) {
        setHostAddress(std::move(chosen));
    }
    // An observer of the announcement may have cancelled or destroyed the connection.
    if (!alive.expired() && generation == generation_) {
        send();
    }
}

// Equal addresses post nothing, so observers never get a repeat. The end of the old address is
// posted before the new one is announced.
void HttpConnection::setHostAddress(std::optional<SocketAddress> address) {
    if (address == hostAddress_) {
        return;
    }
    auto& center = plat::NotificationCenter::defaultCenter();
    auto previous = std::exchange(hostAddress_, std::move(address));
    std::weak_ptr<bool> alive = alive_;
    if (previous) {
        center.post(kDoneWithHostNotification, this,
                    {{kHostAddressKey, plat::Value(std::move(*previous))}});
    }
    // An observer may have destroyed or cancelled the connection.
    if (!alive.expired() && *alive_ && hostAddress_) {
        center.post(kWillConnectToHostNotification, this,
                    {{kHostAddressKey, plat::Value(*hostAddress_)}});
    }
}

// Visited URLs persist across redirects, so A, then B, then A again fails with -2 before the
// second request to A.
void HttpConnection::send() {
    const std::string url = request_.url.string();
    if (visitedUrls_.count(url) != 0) {
        fail(httpStreamError(kRedirectionLoop));
        return;
    }
    visitedUrls_.insert(url);
    if (hostAddress_) {
        if (auto delegate = delegate_.lock()) {
            std::weak_ptr<bool> alive = alive_;
            const auto generation = generation_;
            // The delegate may cancel or destroy the connection here; the check below stops the
            // exchange in that case.
            delegate->httpConnectionWillSendRequestToResolvedHost(*this, request_, *hostAddress_);
            if (alive.expired() || generation != generation_) {
                return;
            }
        }
    }
    openStream();
}

void HttpConnection::openStream() {
    HttpReadStream::Target target;
    auto message = request_.copyMessage();
    const auto& url = request_.url;
    const bool http = url.scheme() == "http" || url.scheme() == "https";
    // Proxy settings are read only for a message that can be built with an http or https URL.
    if (message && http && useProxies_) {
        if (auto settings = SystemProxySettings::current().copy()) {
            target.proxy = proxyForURL(*settings, url);
        }
    }
    if (hostAddress_ && hostname_) {
        if (auto address = ipv4Text(*hostAddress_)) {
            const std::string port = std::to_string(portOf(url));
            target.connectTo = url.host() + ":" + port + ":" + *address + ":" + port;
        }
    }
    // The old stream goes before the data is cleared, so its write callback cannot add to the new
    // response.
    closeStream();
    responseData_.clear();
    if (message && http) {
        readStream_ = HttpReadStream::open(*message, target, *this);
    }
    // A message that cannot be built, a scheme other than http or https, and a stream libcurl
    // refuses all end here, with error 8.
    if (!readStream_) {
        Logger::shared().error("Failed to open HTTP read stream.");
        fail(veltErrorWithCode(kCannotOpenStream));
    }
}

void HttpConnection::streamEnded(int code, std::optional<HttpMessage> header,
                                 const std::string& detail) {
    const auto result = static_cast<CURLcode>(code);
    // This check comes first: the aborted write ends the transfer with a libcurl error that would
    // otherwise be reported as a stream error.
    if (readStream_ && readStream_->tooLarge()) {
        fail(plat::http::urlError(plat::http::kURLErrorDataLengthExceedsMaximum,
                                  request_.url.string()));
        return;
    }
    // Parse failures fall through: their header is nullopt, so they end with -1 below.
    if (result != CURLE_OK && !isParseFailure(result)) {
        const auto record = streamErrorOf(result, readStream_ ? readStream_->osErrno() : 0);
        const plat::Error base = HostResolver::errorWithStreamError(record);
        auto info = base.userInfo();
        if (!detail.empty()) {
            info.emplace("NSDebugDescription", plat::Value(detail));
        }
        fail(plat::Error(base.domain(), base.code(), std::move(info)));
        return;
    }
    if (!header) {
        Logger::shared().error("Failed to parse HTTP response from {}", request_.url.string());
        fail(httpStreamError(kParseFailure));
        return;
    }
    // A copy; responseData() still shows the bytes until the next stream opens.
    header->body = responseData_;
    // Every status from 300 to 399 is treated as a redirect.
    if (header->statusCode >= 300 && header->statusCode <= 399) {
        redirect(std::move(*header));
        return;
    }
    succeed(responseFactory_(std::move(*header)));
}

void HttpConnection::redirect(HttpMessage message) {
    const auto location = message.headerFieldValue("Location");
    // Location is resolved against the current URL, so a relative value works.
    const auto next = location ? request_.url.resolve(*location) : std::nullopt;
    if (!next || (next->scheme() != "http" && next->scheme() != "https")) {
        fail(httpStreamError(kBadURL));
        return;
    }
    // The location is checked before the count. With 16 redirects already followed, the next one
    // fails.
    if (++redirects_ > kMaximumRedirects) {
        fail(httpStreamError(kRedirectionLoop));
        return;
    }
    Logger::shared().debug("Following redirect from {} to {}", request_.url.string(),
                           next->string());
    // Built as a plain HttpResponse, not through the factory; it becomes the final response when
    // the delegate stops.
    auto response = HttpResponse::responseWithMessage(std::move(message));
    // Keeps the current request's method, version, header fields and body; only the URL changes.
    HttpRequest redirected = request_;
    redirected.url = *next;
    std::optional<HttpRequest> answer = redirected;
    if (auto delegate = delegate_.lock()) {
        std::weak_ptr<bool> alive = alive_;
        const auto generation = generation_;
        answer = delegate->httpConnectionWillSendRequestForRedirectResponse(*this, redirected,
                                                                            *response);
        if (alive.expired() || generation != generation_) {
            return;
        }
    }
    if (!answer) {
        succeed(std::move(response));
        return;
    }
    // Restarting clears the host address and, with preresolve, resolves the new host again.
    request_ = std::move(*answer);
    closeStream();
    restart();
}

void HttpConnection::succeed(std::unique_ptr<HttpResponse> response) {
    // The stream is closed first, so the delegate may destroy the connection during the call.
    closeStream();
    if (auto delegate = delegate_.lock()) {
        delegate->httpConnectionDidReceiveResponse(*this, std::move(response));
    }
}

void HttpConnection::fail(const plat::Error& error) {
    closeStream();
    if (starting_) {
        // Never inside start() (or the constructor): the caller may not hold the connection
        // yet. The failure comes from the loop, unless the connection is cancelled or gone.
        std::weak_ptr<bool> alive = alive_;
        // By the time the posted call runs, starting_ is false, so the failure reaches the
        // delegate. A cancel (new generation) or destruction in between drops it.
        plat::RunLoop::current().post([this, alive, error, generation = generation_] {
            if (!alive.expired() && *alive_ && generation == generation_) {
                fail(error);
            }
        });
        return;
    }
    if (auto delegate = delegate_.lock()) {
        delegate->httpConnectionDidFailWithError(*this, error);
    }
}

void HttpConnection::closeStream() {
    readStream_.reset();
}

}  // namespace velt
