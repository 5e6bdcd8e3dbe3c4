#pragma once
// What the client's tests share: a plain loopback HTTP server of their own (cpp-httplib) and a
// delegate that records the outcome of a connection.

#include <httplib.h>
#include <netinet/tcp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plat/error.h"
#include "testsupport/wait.h"
#include "velt/HttpConnection.h"

namespace velt::test {

// An HTTP server on `address` (127.0.0.1 or ::1) and a kernel-chosen port, serving on its own
// threads until destroyed. Routes are set before start().
class LoopbackServer {
  public:
    explicit LoopbackServer(std::string address = "127.0.0.1") : address_(std::move(address)) {}
    ~LoopbackServer() {
        server.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool start() {
        // Short, so that stopping does not wait long for connections a client keeps alive.
        server.set_keep_alive_timeout(1);
        // Answers leave at once (no wait of Nagle's for the client's delayed acknowledgement).
        server.set_socket_options([](socket_t sock) {
            httplib::default_socket_options(sock);
            int one = 1;
            ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        });
        port_ = server.bind_to_any_port(address_);
        if (port_ <= 0) {
            return false;
        }
        thread_ = std::thread([this] { server.listen_after_bind(); });
        return testsupport::waitFor([this] { return server.is_running(); });
    }
    int port() const { return port_; }
    // "http://<host>:<port><path>"; `host` defaults to the address.
    std::string url(const std::string& path, std::optional<std::string> host = {}) const {
        std::string h =
            host ? *host
                 : (address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_);
        return "http://" + h + ":" + std::to_string(port_) + path;
    }

    httplib::Server server;

  private:
    std::string address_;
    int port_ = 0;
    std::thread thread_;
};

// The one outcome of a connection, and what it was asked along the way.
class RecordingDelegate : public HttpConnectionDelegate {
  public:
    void httpConnectionDidReceiveResponse(HttpConnection& connection,
                                          std::unique_ptr<HttpResponse> r) override {
        ++outcomes;
        streamClosedFirst = connection.readStream() == nullptr;
        response = std::move(r);
    }
    void httpConnectionDidFailWithError(HttpConnection& connection, const plat::Error& e) override {
        ++outcomes;
        streamClosedFirst = connection.readStream() == nullptr;
        error = e;
    }
    std::optional<HttpRequest> httpConnectionWillSendRequestForRedirectResponse(
        HttpConnection&, const HttpRequest& request, const HttpResponse& redirect) override {
        redirectStatuses.push_back(redirect.statusCode());
        if (stopAtRedirect) {
            return std::nullopt;
        }
        return request;
    }
    void httpConnectionWillSendRequestToResolvedHost(HttpConnection&, const HttpRequest& request,
                                                     const SocketAddress& address) override {
        resolvedSends.emplace_back(request.url.string(), address);
    }

    bool done() const { return outcomes > 0; }

    int outcomes = 0;
    bool streamClosedFirst = false;
    std::unique_ptr<HttpResponse> response;
    std::optional<plat::Error> error;
    bool stopAtRedirect = false;
    std::vector<std::int64_t> redirectStatuses;
    std::vector<std::pair<std::string, SocketAddress>> resolvedSends;
};

inline HttpRequest requestFor(const std::string& url) {
    auto parsed = plat::http::Url::parse(url);
    if (!parsed) {
        throw std::invalid_argument("not a URL: " + url);
    }
    return HttpRequest(*parsed);
}

inline std::string text(const plat::http::Data& data) {
    return std::string(data.begin(), data.end());
}

}  // namespace velt::test
