#include "fixture/portal_stand_in.h"

#include <httplib.h>

#include <stdexcept>

#include "fixture/network_namespaces.h"

namespace fixture {

namespace {

// The ids room, name, terms and connect are the ones the UI test fills and clicks; the form posts
// to /login.
constexpr const char* kLoginForm =
    "<!DOCTYPE html><html><head><title>Hotel Guest Wi-Fi</title>"
    "<style>body{font-family:sans-serif;margin:2em;background:#f4f1ea}"
    "h1{color:#2b4c7e}form{background:#fff;padding:1.5em;border-radius:8px;max-width:22em}"
    "input{display:block;margin:.5em 0 1em;padding:.4em;width:95%}"
    "button{display:block;margin-top:.5em;padding:.5em "
    "1.5em;background:#2b4c7e;color:#fff;border:0;border-radius:4px}"
    "</style></head><body><h1>Welcome to Hotel Guest Wi-Fi</h1>"
    "<form id=\"login\" method=\"post\" action=\"/login\">"
    "<label>Room number<input name=\"room\" id=\"room\"></label>"
    "<label>Last name<input name=\"name\" id=\"name\"></label>"
    "<label><input type=\"checkbox\" name=\"terms\" id=\"terms\" "
    "style=\"display:inline;width:auto\">"
    " I accept the terms of use</label>"
    "<button type=\"submit\" id=\"connect\">Connect</button></form></body></html>";

constexpr const char* kOnlinePage =
    "<!DOCTYPE html><html><head><title>Online</title></head>"
    "<body style=\"font-family:sans-serif;margin:2em\"><h1>You are online</h1>"
    "<p>Enjoy your stay.</p></body></html>";

}  // namespace

PortalStandIn::PortalStandIn(const std::string& netns, const std::string& address,
                             std::uint16_t port, std::string token)
    : token_(std::move(token)), address_(address), server_(std::make_unique<httplib::Server>()) {
    // At most one request per connection, so each request arrives on a fresh connection.
    server_->set_keep_alive_max_count(1);
    // The pattern matches every path, so this one handler answers every GET.
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        std::optional<TestPage> scripted;
        {
            std::unique_lock lock(mutex_);
            requests_.push_back({request.method, request.path,
                                 request.get_header_value("User-Agent"),
                                 request.get_header_value("Host")});
            // Only /test/ is scripted, and the last entry repeats: with a script of A then B, the
            // first request gets A and every later one B.
            if (request.path == "/test/" && !script_.empty()) {
                scripted = script_.front();
                if (script_.size() > 1) {
                    script_.erase(script_.begin());
                }
                // wait_for releases the mutex while it waits, so other requests are still
                // recorded; the wait ends early once the destructor sets stopping_.
                if (scripted->hold.count() > 0) {
                    released_.wait_for(lock, scripted->hold, [this] { return stopping_; });
                }
            }
        }
        // A scripted answer wins over the login state, even after logging in.
        if (scripted) {
            response.status = scripted->status;
            if (scripted->location) {
                response.set_header("Location", *scripted->location);
            }
            response.set_content(scripted->body, scripted->contentType);
            return;
        }
        if (!loggedIn_) {
            if (request.path == "/login") {
                response.set_content(kLoginForm, "text/html; charset=utf-8");
            } else {
                response.status = 302;
                response.set_header("Location",
                                    "http://" + request.get_header_value("Host") + "/login");
                response.set_content("", "text/plain");
            }
            return;
        }
        if (request.path == "/test/") {
            response.set_content(token_, "text/plain; charset=utf-8");
        } else {
            response.set_content(kOnlinePage, "text/html; charset=utf-8");
        }
    });
    // Any posted body logs in; the form's fields are not checked.
    server_->Post("/login", [this](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back({request.method, request.path,
                                 request.get_header_value("User-Agent"),
                                 request.get_header_value("Host")});
        }
        loggedIn_ = true;
        response.status = 302;
        response.set_header("Location", "http://" + request.get_header_value("Host") + "/online");
    });

    // Binding runs on a thread of its own that may enter the namespace; the socket stays in that
    // namespace, while the constructing thread keeps its own.
    std::exception_ptr failure;
    std::thread maker([&] {
        try {
            if (!netns.empty() && !NetworkNamespaces::enterForThisThread(netns)) {
                throw std::runtime_error("cannot enter " + netns);
            }
            // Port 0 lets the server pick a free port; port_ records it so origin() names the real
            // one.
            if (port == 0) {
                const int chosen = server_->bind_to_any_port(address);
                if (chosen <= 0) {
                    throw std::runtime_error("portal stand-in cannot bind " + address);
                }
                port_ = static_cast<std::uint16_t>(chosen);
            } else if (!server_->bind_to_port(address, port)) {
                throw std::runtime_error("portal stand-in cannot bind " + address + ":" +
                                         std::to_string(port));
            } else {
                port_ = port;
            }
        } catch (...) {
            // The error is carried out of the thread and rethrown after the join, so a failed bind
            // throws from the constructor and no listener thread is started.
            failure = std::current_exception();
        }
    });
    maker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a server that is running: wait for it, bounded.
    for (int round = 0; round < 2000 && !server_->is_running(); ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

PortalStandIn::~PortalStandIn() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock before the notify, so a handler waiting on a hold sees it and returns
        // instead of keeping stop and join waiting.
        stopping_ = true;
    }
    released_.notify_all();
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string PortalStandIn::origin() const {
    return "http://" + address_ + ":" + std::to_string(port_);
}

// Replaces the whole script; an empty vector turns scripting off.
void PortalStandIn::scriptTestPage(std::vector<TestPage> answers) {
    std::lock_guard lock(mutex_);
    script_ = std::move(answers);
}

std::vector<PortalStandIn::Request> PortalStandIn::requests() const {
    std::lock_guard lock(mutex_);
    // A copy taken under the lock, so the caller can read it while the server keeps recording.
    return requests_;
}

std::size_t PortalStandIn::requestCount(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& r : requests_) {
        // An exact string match on the recorded path.
        count += r.path == path ? 1 : 0;
    }
    return count;
}

}  // namespace fixture
