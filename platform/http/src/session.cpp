// The curl multi engine behind plat::http::Session.
//
// One process-wide worker thread owns the curl multi handle and every easy handle. Other threads
// talk to it only through a command queue (start, cancel) guarded by a mutex and an eventfd that
// wakes the worker. With nothing in flight the worker sleeps on that eventfd alone, with no
// time-out, so an idle process is not woken; while transfers run it waits in curl_multi_poll(),
// whose time-out is curl's own next timer. The worker thread is named "velt-http". A task's result
// is handed over exactly once, on the worker, to the task's delivery function: a post to the main
// queue for dataTask(), a promise for the synchronous form.
//
// libcurl is loaded on the first request (curl_library.h): until then, and for good when it cannot
// be loaded, no engine exists and a request fails at once with "cannot load the HTTP library".
//
// Lock order: a session's mutex may be held while the engine's mutex is taken, never the reverse.

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>

#include "curl_library.h"
#include "plat/http.h"
#include "plat/queues.h"
#include "plat/unique_fd.h"
#include "plat/url.h"

namespace plat::http {

namespace {

// The loaded library. Only for code that runs after a successful load (an engine exists).
const detail::CurlLibrary& curl() {
    const detail::CurlLibrary* library = detail::curlLibrary();
    assert(library != nullptr);
    return *library;
}

// The error of every request when libcurl cannot be loaded.
Error libraryUnavailable(const std::string& failingURL) {
    return Error(kURLErrorDomain, kURLErrorUnknown,
                 Value::Dict{{kLocalizedDescriptionKey, Value("cannot load the HTTP library")},
                             {kURLErrorFailingURLKey, Value(failingURL)},
                             {kURLErrorDetailKey, Value(detail::curlLoadError())}});
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

// RFC 9110 token characters: the only ones allowed in a method or a header name.
bool isToken(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (unsigned char c : s) {
        const bool ok =
            std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                   std::string_view::npos;
        if (!ok) {
            return false;
        }
    }
    return true;
}

// A header value may not break out of its line.
bool isSafeHeaderValue(std::string_view s) {
    return std::none_of(s.begin(), s.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

const char* textForCode(std::int64_t code) {
    switch (code) {
        case kURLErrorCancelled:
            return "cancelled";
        case kURLErrorBadURL:
            return "bad URL";
        case kURLErrorTimedOut:
            return "The request timed out.";
        case kURLErrorUnsupportedURL:
            return "unsupported URL";
        case kURLErrorCannotFindHost:
            return "A server with the specified hostname could not be found.";
        case kURLErrorCannotConnectToHost:
            return "Could not connect to the server.";
        case kURLErrorNetworkConnectionLost:
            return "The network connection was lost.";
        case kURLErrorHTTPTooManyRedirects:
            return "too many HTTP redirects";
        case kURLErrorBadServerResponse:
            return "bad server response";
        case kURLErrorDataLengthExceedsMaximum:
            return "resource exceeds maximum size";
        case kURLErrorSecureConnectionFailed:
            return "An SSL error has occurred and a secure connection to the server cannot be "
                   "made.";
        case kURLErrorServerCertificateUntrusted:
            return "The certificate for this server is invalid.";
        case kURLErrorCannotCreateFile:
            return "cannot create file";
        case kURLErrorCannotWriteToFile:
            return "cannot write to file";
        default:
            return "An unknown error occurred.";
    }
}

std::int64_t codeForCurl(CURLcode rc) {
    switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            return kURLErrorUnsupportedURL;
        case CURLE_URL_MALFORMAT:
            return kURLErrorBadURL;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return kURLErrorCannotFindHost;
        case CURLE_COULDNT_CONNECT:
            return kURLErrorCannotConnectToHost;
        case CURLE_OPERATION_TIMEDOUT:
            return kURLErrorTimedOut;
        case CURLE_PEER_FAILED_VERIFICATION:
            return kURLErrorServerCertificateUntrusted;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return kURLErrorSecureConnectionFailed;
        case CURLE_TOO_MANY_REDIRECTS:
            return kURLErrorHTTPTooManyRedirects;
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
            return kURLErrorNetworkConnectionLost;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING:
            return kURLErrorBadServerResponse;
        case CURLE_ABORTED_BY_CALLBACK:
            return kURLErrorCancelled;
        default:
            return kURLErrorUnknown;
    }
}

class SessionImpl;

// The file a download writes; removed again unless it was handed to the completion.
struct DownloadFile {
    std::string folder;
    std::string path;
    UniqueFd fd;
    bool writeFailed = false;

    ~DownloadFile() { discard(); }
    // Closes the file and gives up its name; nullopt when it could not be closed cleanly.
    std::optional<std::string> release() {
        if (!fd.close()) {
            writeFailed = true;
        }
        if (writeFailed) {
            discard();
            return std::nullopt;
        }
        return std::exchange(path, std::string());
    }
    void discard() {
        fd.reset();
        if (!path.empty()) {
            ::unlink(std::exchange(path, std::string()).c_str());
        }
    }
};

// One transfer. The worker owns the curl fields; `done` is touched only on the worker.
struct TaskState {
    Request request;
    Headers additionalHeaders;
    std::optional<std::string> caFile;
    // The bound of the whole exchange.
    Seconds timeout{};
    std::optional<std::size_t> maximumSize;
    bool tooLarge = false;
    std::function<void(Result)> deliver;
    std::weak_ptr<SessionImpl> session;
    // Set for a download: the body goes there, not into `body`.
    std::optional<DownloadFile> download;
    // A pre-connection: the transfer ends once connected, no request is sent.
    bool connectOnly = false;

    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    Headers responseHeaders;
    Data body;
    std::size_t received = 0;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    bool done = false;

    ~TaskState() {
        if (easy != nullptr) {
            curl().easy_cleanup(easy);
        }
        if (headerList != nullptr) {
            curl().slist_free_all(headerList);
        }
    }
};

bool writeAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t written = ::write(fd, data, n);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        n -= static_cast<size_t>(written);
    }
    return true;
}

size_t onBody(char* ptr, size_t size, size_t count, void* user) {
    auto* state = static_cast<TaskState*>(user);
    const size_t n = size * count;
    if (state->maximumSize && state->received + n > *state->maximumSize) {
        state->tooLarge = true;
        return 0;  // ends the transfer
    }
    state->received += n;
    if (state->download) {
        if (!writeAll(state->download->fd.get(), ptr, n)) {
            state->download->writeFailed = true;
            return 0;
        }
        return n;
    }
    state->body.insert(state->body.end(), reinterpret_cast<std::uint8_t*>(ptr),
                       reinterpret_cast<std::uint8_t*>(ptr) + n);
    return n;
}

size_t onHeader(char* ptr, size_t size, size_t count, void* user) {
    auto* state = static_cast<TaskState*>(user);
    const size_t n = size * count;
    const std::string_view line(ptr, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: the headers of an earlier answer in the chain no longer apply.
        state->responseHeaders.clear();
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return n;
    }
    std::string name = trim(line.substr(0, colon));
    std::string value = trim(line.substr(colon + 1));
    if (name.empty()) {
        return n;
    }
    for (auto& [existing, existingValue] : state->responseHeaders) {
        if (equalsIgnoringCase(existing, name)) {
            existingValue += ", " + value;
            return n;
        }
    }
    state->responseHeaders.emplace(std::move(name), std::move(value));
    return n;
}

// The TLS sessions of every request, kept across requests: each request is an easy handle of its
// own, so without a shared cache every new connection to a server made a full handshake, where
// one talked to before can resume its session (the server's certificate was checked when the
// session was made; curl resumes only under the same TLS settings: CA file, verification). The
// handles are used on the worker but released wherever a task's last owner lets it go, hence
// the lock. Made once and intentionally leaked, like the library table: a handle released by a
// static destructor after the engine's still takes the lock.
class SharedTLSSessions {
  public:
    // The process's cache; nullptr when curl cannot make one (requests then go without it).
    static CURLSH* get() {
        static SharedTLSSessions* const instance = new SharedTLSSessions();
        return instance->share_;
    }

  private:
    SharedTLSSessions() : share_(curl().share_init()) {
        if (share_ == nullptr) {
            return;
        }
        curl().share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedTLSSessions::lock);
        curl().share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedTLSSessions::unlock);
        curl().share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    static void lock(CURL*, curl_lock_data, curl_lock_access, void* self) {
        static_cast<SharedTLSSessions*>(self)->mutex_.lock();
    }
    static void unlock(CURL*, curl_lock_data, void* self) {
        static_cast<SharedTLSSessions*>(self)->mutex_.unlock();
    }

    std::mutex mutex_;
    CURLSH* share_;
};

class Engine {
  public:
    // The process's engine, made on first use; nullptr when libcurl cannot be loaded.
    static Engine* get() {
        if (detail::curlLibrary() == nullptr) {
            return nullptr;
        }
        static Engine engine;
        return &engine;
    }

    void start(std::shared_ptr<TaskState> state) { enqueue({Command::Start, std::move(state)}); }
    void cancel(std::shared_ptr<TaskState> state) { enqueue({Command::Cancel, std::move(state)}); }
    bool onWorkerThread() const { return std::this_thread::get_id() == workerId_; }

    ~Engine() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        worker_.join();
        for (auto& [easy, state] : active_) {
            curl().multi_remove_handle(multi_, easy);
        }
        active_.clear();
        curl().multi_cleanup(multi_);
    }

  private:
    struct Command {
        enum Kind { Start, Cancel } kind;
        std::shared_ptr<TaskState> state;
    };

    Engine() : wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!wakeup_) {
            // Without it the worker could never be woken for new work.
            std::abort();
        }
        curl().global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl().multi_init();
        worker_ = std::thread([this] { run(); });
        ::pthread_setname_np(worker_.native_handle(), "velt-http");
        workerId_ = worker_.get_id();
    }

    void enqueue(Command command) {
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(std::move(command));
        }
        wake();
    }

    void wake() {
        const std::uint64_t one = 1;
        // EAGAIN means the counter is already non-zero: the worker is woken either way.
        while (::write(wakeup_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    // Sleeps until new commands arrive or, while transfers run, until curl has work to do.
    void waitForWork() {
        if (active_.empty()) {
            pollfd fd{wakeup_.get(), POLLIN, 0};
            while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
            }
        } else {
            curl_waitfd extra{wakeup_.get(), CURL_WAIT_POLLIN, 0};
            // curl shortens the wait to its own next timer (connect, time-outs, retries).
            curl().multi_poll(multi_, &extra, 1, INT_MAX, nullptr);
        }
        std::uint64_t count = 0;
        while (::read(wakeup_.get(), &count, sizeof count) < 0 && errno == EINTR) {
        }
    }

    void run() {
        for (;;) {
            std::vector<Command> commands;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    return;
                }
                commands.swap(commands_);
            }
            for (auto& command : commands) {
                if (command.kind == Command::Start) {
                    begin(std::move(command.state));
                } else if (!command.state->done) {
                    finish(*command.state,
                           Result{std::nullopt,
                                  {},
                                  urlError(kURLErrorCancelled, command.state->request.url)});
                }
            }
            int running = 0;
            curl().multi_perform(multi_, &running);
            int queued = 0;
            while (CURLMsg* msg = curl().multi_info_read(multi_, &queued)) {
                if (msg->msg != CURLMSG_DONE) {
                    continue;
                }
                auto it = active_.find(msg->easy_handle);
                if (it == active_.end()) {
                    continue;
                }
                auto state = it->second;
                finish(*state, resultOf(*state, msg->data.result));
            }
            waitForWork();
        }
    }

    static Result failure(const TaskState& state, std::int64_t code, std::string detail) {
        return Result{std::nullopt, {}, urlError(code, state.request.url, std::move(detail))};
    }

    // Sets up and adds the transfer, or finishes it at once with the reason it cannot run.
    void begin(std::shared_ptr<TaskState> state) {
        if (auto refusal = configure(*state)) {
            finish(*state, std::move(*refusal));
            return;
        }
        if (curl().multi_add_handle(multi_, state->easy) != CURLM_OK) {
            finish(*state, failure(*state, kURLErrorUnknown, "cannot add the transfer"));
            return;
        }
        active_.emplace(state->easy, std::move(state));
    }

    static std::optional<Result> configure(TaskState& s) {
        const Request& r = s.request;
        if (s.download) {
            // Made here, on the worker, so that a refused request leaves no file.
            std::string name = s.download->folder + "/.download-XXXXXX";
            const int fd = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd < 0) {
                return failure(
                    s, kURLErrorCannotCreateFile,
                    "cannot create a file in " + s.download->folder + ": " + std::strerror(errno));
            }
            s.download->fd = UniqueFd(fd);
            s.download->path = std::move(name);
        }
        const auto url = Url::parse(r.url);
        if (!url) {
            return failure(s, kURLErrorBadURL, "not an absolute URL");
        }
        if (url->scheme() != "http" && url->scheme() != "https") {
            return failure(s, kURLErrorUnsupportedURL, "only http and https are supported");
        }
        if (!isToken(r.method)) {
            return failure(s, kURLErrorBadURL, "invalid HTTP method");
        }
        // Request headers win over the configuration's.
        Headers merged = r.headers;
        for (const auto& [name, value] : s.additionalHeaders) {
            if (!valueForHeader(merged, name)) {
                merged.emplace(name, value);
            }
        }
        for (const auto& [name, value] : merged) {
            if (!isToken(name) || !isSafeHeaderValue(value)) {
                return failure(s, kURLErrorBadURL, "invalid header " + name);
            }
            // "Name;" is curl's way to send a header with an empty value.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            s.headerList = curl().slist_append(s.headerList, line.c_str());
        }
        // No "Expect: 100-continue" round trip before bodies.
        s.headerList = curl().slist_append(s.headerList, "Expect:");

        s.easy = curl().easy_init();
        if (s.easy == nullptr) {
            return failure(s, kURLErrorUnknown, "cannot create a transfer");
        }
        CURL* e = s.easy;
        curl().easy_setopt(e, CURLOPT_PRIVATE, &s);
        curl().easy_setopt(e, CURLOPT_URL, url->string().c_str());
        curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.followsRedirects ? 1L : 0L);
        curl().easy_setopt(e, CURLOPT_MAXREDIRS, 16L);
        curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        if (r.proxy) {
            curl().easy_setopt(e, CURLOPT_PROXY, r.proxy->c_str());
        }
        curl().easy_setopt(e, CURLOPT_ERRORBUFFER, s.errorBuffer);
        curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
        curl().easy_setopt(e, CURLOPT_WRITEDATA, &s);
        curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
        curl().easy_setopt(e, CURLOPT_HEADERDATA, &s);
        curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        curl().easy_setopt(e, CURLOPT_HTTPHEADER, s.headerList);
        curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (s.caFile) {
            curl().easy_setopt(e, CURLOPT_CAINFO, s.caFile->c_str());
        }
        if (CURLSH* sessions = SharedTLSSessions::get()) {
            curl().easy_setopt(e, CURLOPT_SHARE, sessions);
        }
        if (s.connectOnly) {
            curl().easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
        }
        // One deadline for the whole exchange: a per-byte idle time-out would let a server that
        // trickles bytes hold the request for ever.
        const long milliseconds = std::max(1L, std::lround(s.timeout.count() * 1000.0));
        curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, milliseconds);
        curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, milliseconds);

        if (r.method == "GET") {
            curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (r.method == "HEAD") {
            curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            if (r.method == "POST" || !r.body.empty()) {
                curl().easy_setopt(e, CURLOPT_POST, 1L);
                curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                   static_cast<curl_off_t>(r.body.size()));
                // The body lives in the task state as long as the transfer.
                curl().easy_setopt(
                    e, CURLOPT_POSTFIELDS,
                    r.body.empty() ? "" : reinterpret_cast<const char*>(r.body.data()));
            }
            if (r.method != "POST") {
                curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
            }
        }
        return std::nullopt;
    }

    static Result resultOf(TaskState& s, CURLcode rc) {
        if (s.connectOnly) {
            // Nobody reads it: the connection was the point.
            return failure(s, rc == CURLE_OK ? kURLErrorCancelled : codeForCurl(rc),
                           "pre-connection");
        }
        if (s.tooLarge) {
            return failure(s, kURLErrorDataLengthExceedsMaximum,
                           "the body exceeds the maximum size");
        }
        if (s.download && s.download->writeFailed) {
            return failure(s, kURLErrorCannotWriteToFile, "cannot write the downloaded body");
        }
        if (rc != CURLE_OK) {
            return failure(s, codeForCurl(rc),
                           s.errorBuffer[0] != '\0' ? s.errorBuffer : curl().easy_strerror(rc));
        }
        long status = 0;
        curl().easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status <= 0) {
            return failure(s, kURLErrorBadServerResponse, "no HTTP status");
        }
        char* effective = nullptr;
        curl().easy_getinfo(s.easy, CURLINFO_EFFECTIVE_URL, &effective);
        Response response;
        response.statusCode = status;
        response.headers = std::move(s.responseHeaders);
        response.url = effective != nullptr ? effective : s.request.url;
        if (s.download) {
            auto location = s.download->release();
            if (!location) {
                return failure(s, kURLErrorCannotWriteToFile, "cannot write the downloaded body");
            }
            return Result{std::move(response), {}, std::nullopt, std::move(location)};
        }
        return Result{std::move(response), std::move(s.body), std::nullopt, std::nullopt};
    }

    void finish(TaskState& s, Result result);

    std::mutex mutex_;
    std::vector<Command> commands_;
    bool stopping_ = false;
    const UniqueFd wakeup_;
    CURLM* multi_ = nullptr;
    std::thread worker_;
    std::thread::id workerId_;
    // Worker-only.
    std::unordered_map<CURL*, std::shared_ptr<TaskState>> active_;
};

class DataTaskImpl final : public DataTask {
  public:
    explicit DataTaskImpl(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
    void cancel() override {
        // Without an engine the task was completed when it was made.
        if (Engine* engine = Engine::get()) {
            engine->cancel(state_);
        }
    }
    const Request& originalRequest() const override { return state_->request; }

  private:
    std::shared_ptr<TaskState> state_;
};

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
  public:
    SessionImpl(Configuration configuration, bool isShared)
        : configuration_(std::move(configuration)), isShared_(isShared) {}

    const Configuration& configuration() const override { return configuration_; }

    std::shared_ptr<DataTask> dataTask(Request request, Completion completion) override {
        auto deliver = [completion = std::move(completion)](Result result) {
            MainQueue::post([completion, result]() mutable {
                if (completion) {
                    completion(std::move(result.response), std::move(result.data),
                               std::move(result.error));
                }
            });
        };
        return std::make_shared<DataTaskImpl>(
            launch(std::move(request), std::nullopt, std::move(deliver)));
    }

    std::shared_ptr<DataTask> downloadTask(Request request, DownloadDestination destination,
                                           DownloadCompletion completion) override {
        auto deliver = [completion = std::move(completion)](Result result) {
            MainQueue::post([completion, result = std::move(result)]() mutable {
                if (completion) {
                    completion(std::move(result.response), std::move(result.location),
                               std::move(result.error));
                } else if (result.location) {
                    ::unlink(result.location->c_str());
                }
            });
        };
        return std::make_shared<DataTaskImpl>(
            launch(std::move(request), std::move(destination), std::move(deliver)));
    }

    void preconnect(const std::string& url) override {
        Request request;
        request.url = url;
        launch(
            std::move(request), std::nullopt, [](Result) {}, true);
    }

    Result sendSynchronousRequest(Request request) override {
        if (Engine* engine = Engine::get(); engine != nullptr && engine->onWorkerThread()) {
            assert(!"sendSynchronousRequest on the HTTP worker would wait forever");
            return Result{
                std::nullopt,
                {},
                urlError(kURLErrorUnknown, request.url, "synchronous request on the HTTP worker")};
        }
        auto promise = std::make_shared<std::promise<Result>>();
        auto future = promise->get_future();
        launch(std::move(request), std::nullopt,
               [promise](Result result) { promise->set_value(std::move(result)); });
        return future.get();
    }

    void invalidateAndCancel() override {
        if (isShared_) {
            return;
        }
        std::vector<std::shared_ptr<TaskState>> running;
        {
            std::lock_guard lock(mutex_);
            invalidated_ = true;
            for (auto& [key, weak] : tasks_) {
                if (auto state = weak.lock()) {
                    running.push_back(std::move(state));
                }
            }
        }
        // Tasks run only when an engine exists.
        Engine* engine = running.empty() ? nullptr : Engine::get();
        for (auto& state : running) {
            engine->cancel(std::move(state));
        }
    }

    bool isInvalidated() const override {
        std::lock_guard lock(mutex_);
        return invalidated_;
    }

    // Called by the engine when a task of this session ended.
    void forget(const TaskState* state) {
        std::lock_guard lock(mutex_);
        tasks_.erase(state);
    }

  private:
    std::shared_ptr<TaskState> launch(Request request,
                                      std::optional<DownloadDestination> destination,
                                      std::function<void(Result)> deliver,
                                      bool connectOnly = false) {
        auto state = std::make_shared<TaskState>();
        state->request = std::move(request);
        state->connectOnly = connectOnly;
        state->additionalHeaders = configuration_.additionalHeaders;
        state->caFile = configuration_.caFile;
        state->maximumSize = configuration_.maximumResponseSize;
        if (destination) {
            if (destination->maximumSize &&
                (!state->maximumSize || *destination->maximumSize < *state->maximumSize)) {
                state->maximumSize = destination->maximumSize;
            }
            state->download.emplace();
            state->download->folder = std::move(destination->folder);
        }
        if (!state->caFile) {
            if (const char* env = std::getenv("VELT_CA_FILE"); env != nullptr && *env != '\0') {
                state->caFile = env;
            }
        }
        state->timeout = state->request.timeoutInterval.count() > 0
                             ? state->request.timeoutInterval
                             : configuration_.timeoutIntervalForRequest;
        if (configuration_.timeoutIntervalForResource.count() > 0) {
            state->timeout = std::min(state->timeout, configuration_.timeoutIntervalForResource);
        }
        state->deliver = std::move(deliver);
        state->session = weak_from_this();

        // The first request of the process loads libcurl here, outside the session lock.
        Engine* engine = Engine::get();
        std::lock_guard lock(mutex_);
        if (invalidated_) {
            state->done = true;
            state->deliver(Result{
                std::nullopt,
                {},
                urlError(kURLErrorCancelled, state->request.url, "the session was invalidated")});
            return state;
        }
        if (engine == nullptr) {
            state->done = true;
            state->deliver(Result{std::nullopt, {}, libraryUnavailable(state->request.url)});
            return state;
        }
        tasks_.emplace(state.get(), state);
        // Started under the session lock, so invalidateAndCancel() cannot miss it.
        engine->start(state);
        return state;
    }

    const Configuration configuration_;
    const bool isShared_;
    mutable std::mutex mutex_;
    bool invalidated_ = false;
    std::map<const TaskState*, std::weak_ptr<TaskState>> tasks_;
};

void Engine::finish(TaskState& s, Result result) {
    if (s.done) {
        return;
    }
    s.done = true;
    if (s.download) {
        // A failed or cancelled download leaves no file behind.
        s.download->discard();
    }
    if (s.easy != nullptr) {
        curl().multi_remove_handle(multi_, s.easy);
        curl().easy_cleanup(s.easy);
        s.easy = nullptr;
    }
    if (auto session = s.session.lock()) {
        session->forget(&s);
    }
    auto deliver = std::move(s.deliver);
    // Erasing may drop the last reference to `s`; nothing below touches it.
    auto keep = std::shared_ptr<TaskState>();
    for (auto it = active_.begin(); it != active_.end(); ++it) {
        if (it->second.get() == &s) {
            keep = std::move(it->second);
            active_.erase(it);
            break;
        }
    }
    deliver(std::move(result));
}

}  // namespace

std::optional<std::string> valueForHeader(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

void Request::setValue(std::string_view value, std::string_view header) {
    for (auto it = headers.begin(); it != headers.end();) {
        if (equalsIgnoringCase(it->first, header)) {
            it = headers.erase(it);
        } else {
            ++it;
        }
    }
    headers.emplace(std::string(header), std::string(value));
}

std::optional<std::string> Response::mimeType() const {
    auto type = valueForHTTPHeaderField("Content-Type");
    if (!type) {
        return std::nullopt;
    }
    std::string media = trim(std::string_view(*type).substr(0, type->find(';')));
    std::transform(media.begin(), media.end(), media.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (media.empty()) {
        return std::nullopt;
    }
    return media;
}

std::optional<std::string> Response::textEncodingName() const {
    auto type = valueForHTTPHeaderField("Content-Type");
    if (!type) {
        return std::nullopt;
    }
    std::string_view rest(*type);
    while (true) {
        const auto semicolon = rest.find(';');
        if (semicolon == std::string_view::npos) {
            return std::nullopt;
        }
        rest = rest.substr(semicolon + 1);
        const auto end = rest.find(';');
        const std::string param = trim(rest.substr(0, end));
        const auto eq = param.find('=');
        if (eq != std::string::npos && equalsIgnoringCase(trim(param.substr(0, eq)), "charset")) {
            std::string value = trim(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            if (value.empty()) {
                return std::nullopt;
            }
            return value;
        }
    }
}

Value Response::toValue() const {
    Value::Dict headerDict;
    for (const auto& [name, value] : headers) {
        headerDict.emplace(name, Value(value));
    }
    return Value(Value::Dict{{"statusCode", Value(statusCode)},
                             {"URL", Value(url)},
                             {"headers", Value(std::move(headerDict))}});
}

std::optional<Response> Response::fromValue(const Value& value) {
    const auto* status = value.find("statusCode");
    const auto* url = value.find("URL");
    const auto* headers = value.find("headers");
    if (status == nullptr || !status->intValue() || url == nullptr || !url->asString() ||
        headers == nullptr || !headers->asDict()) {
        return std::nullopt;
    }
    Response response;
    response.statusCode = *status->intValue();
    response.url = *url->asString();
    for (const auto& [name, v] : *headers->asDict()) {
        if (!v.asString()) {
            return std::nullopt;
        }
        response.headers.emplace(name, *v.asString());
    }
    return response;
}

bool prepare() {
    return Engine::get() != nullptr;
}

Error urlError(std::int64_t code, const std::string& failingURL,
               std::optional<std::string> detail) {
    Value::Dict info{{kLocalizedDescriptionKey, Value(textForCode(code))},
                     {kURLErrorFailingURLKey, Value(failingURL)}};
    if (detail) {
        info.emplace(kURLErrorDetailKey, Value(std::move(*detail)));
    }
    return Error(kURLErrorDomain, code, std::move(info));
}

std::shared_ptr<Session> Session::shared() {
    static const std::shared_ptr<Session> session =
        std::make_shared<SessionImpl>(Configuration::defaultSessionConfiguration(), true);
    return session;
}

std::shared_ptr<Session> Session::create(Configuration configuration) {
    return std::make_shared<SessionImpl>(std::move(configuration), false);
}

}  // namespace plat::http
