#include "veltproxyd/LocalProxy.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "velt/Logger.h"

namespace velt {

LocalProxy::LocalProxy(int fd, LocalProxyDelegate* delegate, plat::RunLoop& loop, Logger& log,
                       ProxyOptions options)
    : delegate_(delegate), loop_(loop), log_(log), options_(std::move(options)), fd_(fd) {}

LocalProxy::~LocalProxy() {
    source_.reset();
    retry_.reset();
    deadlines_.reset();
    clients_.clear();
}

bool LocalProxy::startListening() {
    if (!fd_) {
        log_.error("LocalProxy: Error creating socket");
        return false;
    }
    // Accepting never blocks the loop; every pending connection is taken in one turn.
    int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    listen();
    log_.debug("Waiting for connections.");
    return true;
}

void LocalProxy::listen() {
    paused_ = false;
    retry_.reset();
    source_ = loop_.addFd(
        fd_.get(), plat::kReadable, [this](std::uint32_t) { onListenReadable(); },
        plat::kCommonRunLoopModes);
}

void LocalProxy::onListenReadable() {
    for (;;) {
        if (clients_.size() >= options_.maxConnections) {
            // Room is made only for a connection that is there to take.
            pollfd pending{fd_.get(), POLLIN, 0};
            if (::poll(&pending, 1, 0) <= 0)
                return;
            if (!evictOldestWaiting()) {
                pauseAccepting(std::to_string(clients_.size()) +
                                   " connections are open, the most it holds, all forwarding",
                               false);
                return;
            }
        }
        int client = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pauseAccepting(std::string("out of descriptors (") + std::strerror(errno) + ")",
                               true);
            return;  // EAGAIN: nothing more is waiting
        }
        pauseLogged_ = false;
        acceptConnection(client);
    }
}

// The listening socket is level-triggered: left in the loop, a connection it cannot take would
// wake the loop again at once. It leaves the loop until a connection finishes or, out of
// descriptors (which may free elsewhere), until a short retry.
void LocalProxy::pauseAccepting(const std::string& why, bool retrySoon) {
    source_.reset();
    paused_ = true;
    if (!pauseLogged_) {
        log_.error("LocalProxy: not accepting connections for now: {}", why);
        pauseLogged_ = true;
    }
    if (retrySoon) {
        retry_ = loop_.addTimer(
            std::chrono::milliseconds(100), std::nullopt, [this](plat::Timer&) { listen(); },
            plat::kCommonRunLoopModes);
    }
}

bool LocalProxy::evictOldestWaiting() {
    while (!waiting_.empty()) {
        ProxyClient* oldest = waiting_.front();
        waiting_.pop_front();
        auto it = clients_.find(oldest);
        if (it == clients_.end())
            continue;
        it->second.waiting.reset();
        // A forwarding one is passed over (and stays forwarding until it finishes).
        if (oldest->evict())
            return true;
    }
    return false;
}

void LocalProxy::acceptConnection(int fd) {
    log_.debug("Accepting connection");
    auto client = std::make_unique<ProxyClient>(fd, *this, loop_, log_, options_);
    ProxyClient* key = client.get();
    auto place = waiting_.insert(waiting_.end(), key);
    clients_.emplace(key, Held{std::move(client), place});
    if (!deadlines_) {
        const auto shortest = std::min(
            {options_.requestIdleTimeout, options_.requestDeadline, options_.forwardDeadline});
        const auto every = std::clamp<plat::Duration>(shortest / 4, std::chrono::milliseconds(10),
                                                      std::chrono::seconds(1));
        deadlines_ = loop_.addTimer(
            every, every, [this](plat::Timer&) { checkDeadlines(); }, plat::kCommonRunLoopModes);
    }
    notifyIdleState();
}

void LocalProxy::checkDeadlines() {
    // A client that ends leaves the map: look at a copy.
    std::vector<ProxyClient*> open;
    open.reserve(clients_.size());
    for (const auto& entry : clients_)
        open.push_back(entry.first);
    const plat::TimePoint now = loop_.clock()->now();
    for (ProxyClient* client : open) {
        if (clients_.count(client) != 0)
            client->checkDeadlines(now);
    }
}

void LocalProxy::proxyClientIsFinished(ProxyClient& client) {
    auto it = clients_.find(&client);
    if (it == clients_.end())
        return;
    if (it->second.waiting)
        waiting_.erase(*it->second.waiting);
    // The client is inside its own callback: free it once that has returned.
    std::shared_ptr<ProxyClient> finished(std::move(it->second.client));
    clients_.erase(it);
    loop_.post([finished] {});
    if (clients_.empty()) {
        // Destroying a timer from its own handler is allowed.
        deadlines_.reset();
    }
    if (paused_)
        listen();
    notifyIdleState();
}

void LocalProxy::notifyIdleState() {
    if (delegate_)
        delegate_->localProxy(*this, clients_.empty());
}

}  // namespace velt
