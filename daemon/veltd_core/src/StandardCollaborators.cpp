#include "veltd/StandardCollaborators.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <utility>

#include "plat/http.h"
#include "plat/queues.h"
#include "plat/run_loop.h"
#include "velt/LegacyVeltURL.h"
#include "velt/Logger.h"
#include "velt/SimpleHTTPSession.h"
#include "velt/VeltErrors.h"

namespace velt {

namespace {

// The error the stand-in reports: the component is not in this build yet.
plat::Error unavailable(const std::string& component, const std::string& operation) {
    return plat::Error(kVeltErrorDomain, -1,
                       {{plat::kLocalizedDescriptionKey,
                         plat::Value(component + " is not available in this veltd: " + operation +
                                     " was not carried out.")}});
}

class UnavailableDiagnostics final : public Diagnostics {
  public:
    explicit UnavailableDiagnostics(Logger& logger) : logger_(logger) {}
    plat::Result<plat::Value> systemDiagnostics() override {
        auto error = unavailable("The privileged diagnostics", "systemDiagnostics");
        logger_.error("{}", error.localizedDescription());
        return error;
    }

  private:
    Logger& logger_;
};

// Whether the calling process has one thread, so that fork() leaves the child no lock that
// another thread held.
bool isSingleThreaded() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::strtol(line.c_str() + 8, nullptr, 10) == 1;
        }
    }
    return false;
}

// Status (0 when there was no answer) and body of a GET of `url`, made synchronously.
std::pair<std::int64_t, plat::http::Data> download(const std::string& url) {
    plat::http::Request request;
    request.method = "GET";
    request.url = url;
    std::optional<plat::Error> ignored;
    const auto response = SimpleHTTPSession::sendSynchronousRequest(
        std::move(request), ResponseClass::of<SimpleHTTPResponse>(), &ignored);
    if (!response) {
        return {0, {}};
    }
    const auto& http = response->httpResponse();
    return {http ? http->statusCode : 0, response->data()};
}

bool writeAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The anchor download runs in a short-lived child process: the HTTP library and its TLS stack,
// once loaded, would stay resident in veltd for the rest of its life; a child gives the memory
// back when it exits.
//
// The child (forked only while the process has a single thread) makes the synchronous request and
// writes the status (8 bytes, host order) and then the body to a pipe. The parent reads the pipe
// as a source of the calling thread's run loop (in the common modes), reaps the child at the end
// of the pipe and posts the completion on the main queue. A child that has not finished after
// kDownloadLimit is killed and the download fails (status 0), as does a child that wrote less than
// a status. In a process with more than one thread the request runs in-process instead.
//
// Threading: fetchAnchor() and the destructor run on the thread of the run loop that serves the
// downloads (veltd's main thread). Destroying the service kills and reaps running children; their
// completions never run.
class ServiceAnchorService final : public AnchorService {
  public:
    static constexpr std::chrono::seconds kDownloadLimit{120};

    ~ServiceAnchorService() override {
        for (auto& [pid, child] : children_) {
            // Unwatched before it is closed.
            child.source.reset();
            child.limit.reset();
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::close(child.fd);
        }
    }

    void fetchAnchor(const std::string& networkID, Completion completion) override {
        if (!isSingleThreaded()) {
            fetchInProcess(networkID, std::move(completion));
            return;
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            plat::MainQueue::post([completion = std::move(completion)] { completion(0, {}); });
            return;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            runChild(fds[1], networkID);
        }
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            plat::MainQueue::post([completion = std::move(completion)] { completion(0, {}); });
            return;
        }
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        Child& child = children_[pid];
        child.fd = fds[0];
        child.completion = std::move(completion);
        plat::RunLoop& loop = plat::RunLoop::current();
        child.source = loop.addFd(
            fds[0], plat::kReadable | plat::kHangUp,
            [this, pid](std::uint32_t) { onReadable(pid); }, plat::kCommonRunLoopModes);
        child.limit = loop.addTimer(
            kDownloadLimit, std::nullopt, [this, pid](plat::Timer&) { finish(pid, true); },
            plat::kCommonRunLoopModes);
    }

  private:
    struct Child {
        int fd = -1;
        Completion completion;
        std::vector<std::uint8_t> received;
        std::unique_ptr<plat::FdSource> source;
        std::unique_ptr<plat::Timer> limit;
    };

    // In the child: never returns. Even the URL is made here: parsing it loads the HTTP library.
    [[noreturn]] static void runChild(int out, const std::string& networkID) {
        // Not veltd's signal handling: the child dies with its parent and on SIGTERM.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        // Keeps none of veltd's sockets open (clients would not see them close).
        if (out != 3) {
            ::dup2(out, 3);
        }
        ::close_range(4, ~0U, 0);
        const auto url = LegacyVeltURL::anchorVerificationURLForNetworkID(networkID);
        if (!url) {
            ::_exit(1);
        }
        const auto [status, body] = download(url->string());
        const bool ok =
            writeAll(3, &status, sizeof status) && writeAll(3, body.data(), body.size());
        // No atexit handlers or static destructors of the parent's state.
        ::_exit(ok ? 0 : 1);
    }

    void onReadable(pid_t pid) {
        auto it = children_.find(pid);
        if (it == children_.end()) {
            return;
        }
        Child& child = it->second;
        std::uint8_t buffer[16384];
        for (;;) {
            const ssize_t n = ::read(child.fd, buffer, sizeof buffer);
            if (n > 0) {
                child.received.insert(child.received.end(), buffer, buffer + n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                return;
            }
            // At the end of the pipe the child is exiting; after a read error it is stopped.
            finish(pid, n < 0);
            return;
        }
    }

    // Ends the download of `pid`: reaps the child (killing it first when `kill`; the download then
    // fails) and posts the completion.
    void finish(pid_t pid, bool kill) {
        auto it = children_.find(pid);
        if (it == children_.end()) {
            return;
        }
        Child child = std::move(it->second);
        children_.erase(it);
        // Unwatched before the pipe is closed; a source may be destroyed from its own handler.
        child.source.reset();
        child.limit.reset();
        if (kill) {
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(child.fd);
        std::int64_t httpStatus = 0;
        std::vector<std::uint8_t> body;
        const bool complete = !kill && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                              child.received.size() >= sizeof httpStatus;
        if (complete) {
            std::memcpy(&httpStatus, child.received.data(), sizeof httpStatus);
            body.assign(child.received.begin() + sizeof httpStatus, child.received.end());
        }
        plat::MainQueue::post(
            [completion = std::move(child.completion), httpStatus,
             body = std::move(body)]() mutable { completion(httpStatus, std::move(body)); });
    }

    static void fetchInProcess(const std::string& networkID, Completion completion) {
        const auto url = LegacyVeltURL::anchorVerificationURLForNetworkID(networkID);
        if (!url) {
            plat::MainQueue::post([completion = std::move(completion)] { completion(0, {}); });
            return;
        }
        plat::http::Request request;
        request.method = "GET";
        request.url = url->string();
        SimpleHTTPSession::sendAsynchronousRequest(
            std::move(request), ResponseClass::of<SimpleHTTPResponse>(),
            [completion = std::move(completion)](std::shared_ptr<SimpleHTTPResponse> response,
                                                 std::int64_t status, std::optional<plat::Error>) {
                completion(status, response ? response->data() : plat::http::Data{});
            });
    }

    std::map<pid_t, Child> children_;
};

}  // namespace

std::unique_ptr<Diagnostics> makeUnavailableDiagnostics(Logger& logger) {
    return std::make_unique<UnavailableDiagnostics>(logger);
}
std::unique_ptr<AnchorService> makeServiceAnchorService() {
    return std::make_unique<ServiceAnchorService>();
}

}  // namespace velt
