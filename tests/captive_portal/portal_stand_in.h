#pragma once
// A captive portal's web server for tests, over plain HTTP: until its login form is posted, every
// request is redirected (302) to the form at /login; once posted, /test/ answers the service's test
// page with the token and every other page a short "You are online" page. A test may replace the
// answer of /test/ (a status, a body, an answer held back) to play other networks.
//
// The listening socket is made by a thread that entered the network namespace `netns` (empty: the
// caller's), on `address`:`port` (port 0: one the system picks). Served by one thread of its own;
// the destructor releases held answers and stops it within a bounded time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace fixture {

class PortalStandIn {
  public:
    // How /test/ is answered in place of the portal's own rule.
    struct TestPage {
        int status = 200;
        std::string body;
        std::string contentType = "text/plain";
        // A "Location" header (for a 3xx).
        std::optional<std::string> location;
        // The answer waits this long (or until the stand-in goes) before it is sent.
        std::chrono::milliseconds hold{0};
    };

    PortalStandIn(const std::string& netns, const std::string& address, std::uint16_t port,
                  std::string token);
    ~PortalStandIn();
    PortalStandIn(const PortalStandIn&) = delete;
    PortalStandIn& operator=(const PortalStandIn&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://<address>:<port>"
    std::string origin() const;

    // The answers of /test/, one per request in order; the last one stays. Empty: the portal's
    // rule.
    void scriptTestPage(std::vector<TestPage> answers);
    bool loggedIn() const { return loggedIn_.load(); }
    void setLoggedIn(bool loggedIn) { loggedIn_ = loggedIn; }

    struct Request {
        std::string method;
        std::string path;
        std::string userAgent;
        std::string host;
    };
    std::vector<Request> requests() const;
    std::size_t requestCount(const std::string& path) const;

  private:
    std::string token_;
    std::string address_;
    std::uint16_t port_ = 0;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> loggedIn_{false};
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
    std::vector<TestPage> script_;
    std::vector<Request> requests_;
};

}  // namespace fixture
