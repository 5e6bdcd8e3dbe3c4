#pragma once
// HTTP(S) client: URL sessions, data tasks and the URL-loading error codes.
//
// Every transfer of the process runs on one worker thread (curl multi, named "velt-http"); there
// is no thread per request. With nothing in flight the worker sleeps without a time-out: an idle
// process is not woken by the client. A Session carries a Configuration (extra headers, CA bundle,
// time-out); dataTask() hands its result to the main queue (plat::MainQueue);
// sendSynchronousRequest() blocks its caller until the transfer ends and never needs the main loop.
//
// Errors are plat::Error values of kURLErrorDomain with the codes below; the user information
// carries a description (kLocalizedDescriptionKey) and the failing URL (kURLErrorFailingURLKey).
// A transport error comes without a response: the completion gets either a response or an error.
// An HTTP status of any value is a response, not an error.
//
// The client keeps no cache, stores no cookies, follows up to 16 redirects among http and https
// URLs only (unless the request says not to), and verifies the server's certificate and host name
// against the system's trust store (or the configured CA bundle).
//
// The transport library (libcurl) is not linked: it is loaded, once, by the first request or URL
// parse of the process, so a program that makes none never maps it. When it cannot be loaded,
// every request completes at once with kURLErrorUnknown, the description "cannot load the HTTP
// library" and the loader's reason under kURLErrorDetailKey.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/error.h"
#include "plat/value.h"

namespace plat::http {

inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
// User-information key: the URL of the failed request, as text.
inline constexpr const char* kURLErrorFailingURLKey = "NSErrorFailingURLStringKey";
// User-information key: the transport library's own message, for logs.
inline constexpr const char* kURLErrorDetailKey = "NSDebugDescription";

enum URLErrorCode : std::int64_t {
    kURLErrorUnknown = -1,
    kURLErrorCancelled = -999,
    kURLErrorBadURL = -1000,
    kURLErrorTimedOut = -1001,
    kURLErrorUnsupportedURL = -1002,
    kURLErrorCannotFindHost = -1003,
    kURLErrorCannotConnectToHost = -1004,
    kURLErrorNetworkConnectionLost = -1005,
    kURLErrorHTTPTooManyRedirects = -1007,
    kURLErrorBadServerResponse = -1011,
    kURLErrorDataLengthExceedsMaximum = -1103,
    kURLErrorSecureConnectionFailed = -1200,
    kURLErrorServerCertificateUntrusted = -1202,
    kURLErrorCannotCreateFile = -3000,
    kURLErrorCannotWriteToFile = -3003,
};

// Header names compare case-insensitively on the wire; the maps keep the spelling they were given
// (use valueForHeader() to look one up).
using Headers = std::map<std::string, std::string, std::less<>>;
using Data = std::vector<std::uint8_t>;
using Seconds = std::chrono::duration<double>;

// How a request may use a cache. The client keeps no cache, so every policy loads from the origin;
// the value is carried for callers that set it.
enum class CachePolicy {
    UseProtocolCachePolicy,
    ReloadIgnoringLocalCacheData,
    ReturnCacheDataElseLoad,
    ReturnCacheDataDontLoad,
};

inline constexpr Seconds kDefaultTimeoutInterval{60.0};
// The default bound of a whole exchange: as long as a request's own default time-out, so a
// request of the default configuration ends, one way or the other, within kDefaultTimeoutInterval
// of its start, and waits made of several requests add up from that figure.
inline constexpr Seconds kDefaultTimeoutIntervalForResource = kDefaultTimeoutInterval;

// The value of header `name` in `headers`, compared case-insensitively.
std::optional<std::string> valueForHeader(const Headers& headers, std::string_view name);

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    Data body;
    // Longest the whole exchange may take (connection set-up, request and answer, however steadily
    // bytes trickle in) before the request fails with kURLErrorTimedOut. The session's
    // timeoutIntervalForResource applies instead when it is shorter.
    Seconds timeoutInterval = kDefaultTimeoutInterval;
    CachePolicy cachePolicy = CachePolicy::UseProtocolCachePolicy;
    // False: a redirect answer (3xx) is the response itself, its "Location" not fetched.
    bool followsRedirects = true;
    // The HTTP proxy the request goes through ("http://host:port"); nullopt: none beyond what the
    // environment's proxy variables name.
    std::optional<std::string> proxy;

    // Replaces any header of the same name (case-insensitively).
    void setValue(std::string_view value, std::string_view header);
    std::optional<std::string> valueForHTTPHeaderField(std::string_view header) const {
        return valueForHeader(headers, header);
    }
};

// The answer of the last server in the redirect chain.
struct Response {
    std::int64_t statusCode = 0;
    // Repeated header lines are joined with ", ".
    Headers headers;
    // The URL that answered (after redirects).
    std::string url;

    std::optional<std::string> valueForHTTPHeaderField(std::string_view header) const {
        return valueForHeader(headers, header);
    }
    // The media type of "Content-Type" in lower case, without parameters.
    std::optional<std::string> mimeType() const;
    // The "charset" parameter of "Content-Type" (unquoted, as sent), nullopt when there is none.
    std::optional<std::string> textEncodingName() const;

    // As a Value {"statusCode", "URL", "headers"}, for an error's user information.
    Value toValue() const;
    static std::optional<Response> fromValue(const Value& value);
};

struct Configuration {
    // Added to every request that does not set the same header itself.
    Headers additionalHeaders;
    // PEM bundle of the certificate authorities to trust in addition to the system's; nullopt
    // takes the environment variable VELT_CA_FILE when set (tests), else the system's alone.
    std::optional<std::string> caFile;
    // Used for requests whose own interval is not positive.
    Seconds timeoutIntervalForRequest = kDefaultTimeoutInterval;
    // Upper bound of every exchange of the session, whatever the request's own interval.
    Seconds timeoutIntervalForResource = kDefaultTimeoutIntervalForResource;
    // A body longer than this ends the transfer with kURLErrorDataLengthExceedsMaximum; nullopt:
    // no limit.
    std::optional<std::size_t> maximumResponseSize;

    static Configuration defaultSessionConfiguration() { return {}; }
};

// What a transfer produced: a response and its body, or an error (then no response and no body).
struct Result {
    std::optional<Response> response;
    Data data;
    std::optional<Error> error;
    // A download's file (then `data` is empty); nullopt for a data task or on an error.
    std::optional<std::string> location;
};

using Completion =
    std::function<void(std::optional<Response> response, Data data, std::optional<Error> error)>;

// Where a download goes.
struct DownloadDestination {
    // The folder of the file: put it on the file system of the body's final place, so that the
    // caller can rename it there.
    std::string folder;
    // A body longer than this ends the download with kURLErrorDataLengthExceedsMaximum (the
    // session's maximumResponseSize applies too, the smaller wins); nullopt: the session's.
    std::optional<std::size_t> maximumSize;
};

// `location`: the file holding the whole body (mode 0600, a new name in the destination folder);
// it belongs to the completion, which renames or removes it. On an error no file is passed and
// none stays behind.
using DownloadCompletion =
    std::function<void(std::optional<Response> response, std::optional<std::string> location,
                       std::optional<Error> error)>;

// A running transfer. Thread-safe.
class DataTask {
  public:
    virtual ~DataTask() = default;
    // Ends the transfer; its completion then runs with kURLErrorCancelled unless it already ran or
    // is already queued with the real result. Idempotent.
    virtual void cancel() = 0;
    virtual const Request& originalRequest() const = 0;
};

// A set of transfers sharing one configuration. Thread-safe: any thread may start or cancel.
class Session {
  public:
    // The process-wide session with the default configuration. It lives for the process and
    // cannot be invalidated.
    static std::shared_ptr<Session> shared();
    static std::shared_ptr<Session> create(Configuration configuration);

    virtual ~Session() = default;
    virtual const Configuration& configuration() const = 0;

    // Starts `request` at once. The completion runs once, on the main queue. A session that was
    // invalidated starts nothing and completes with kURLErrorCancelled.
    virtual std::shared_ptr<DataTask> dataTask(Request request, Completion completion) = 0;

    // As dataTask(), but the body goes, as it arrives, into a new file in `destination.folder`
    // and never whole into memory. A file that cannot be made fails the download with
    // kURLErrorCannotCreateFile, a write that fails with kURLErrorCannotWriteToFile.
    virtual std::shared_ptr<DataTask> downloadTask(Request request, DownloadDestination destination,
                                                   DownloadCompletion completion) = 0;

    // Runs `request` and waits for its end on the calling thread, without a time limit beyond the
    // request's own time-out. Needs no run loop, so it works on any thread; it blocks the caller.
    virtual Result sendSynchronousRequest(Request request) = 0;

    // Cancels every transfer of the session and refuses new ones (no effect on shared()).
    virtual void invalidateAndCancel() = 0;
    virtual bool isInvalidated() const = 0;

    // Connects to the server of `url` (name resolution, TCP and, for https, the TLS handshake
    // under this session's settings) and closes the connection again once it is up, sending no
    // request. The first request of a process to a server otherwise waits for what that warms:
    // the TLS library's set-up, the store of certificate authorities, the resolver's answer.
    // For a caller that knows it will soon ask that server but cannot ask yet (its credentials
    // are still being read). Returns at once; nothing is reported, a failure included. A session
    // that was invalidated, or a process without the HTTP library, connects nowhere.
    virtual void preconnect(const std::string& url) = 0;
};

// Loads the transport library and starts the worker now, on the calling thread, so that the
// first request does not wait for them; a later call returns at once. For a program that is about
// to make requests (it may run this on a background thread while it starts); one that may never
// make any should leave the library unloaded. False when the library cannot be loaded.
bool prepare();

// An error of kURLErrorDomain with the platform's text for `code`.
Error urlError(std::int64_t code, const std::string& failingURL,
               std::optional<std::string> detail = std::nullopt);

}  // namespace plat::http
