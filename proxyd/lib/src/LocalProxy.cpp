#include "velt/LocalProxy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "velt/Logger.h"

namespace velt {

LocalProxy::LocalProxy(int fd, LocalProxyDelegate* delegate, plat::RunLoop& loop, Logger& log,
                       HttpLimits limits)
    : delegate_(delegate), loop_(loop), log_(log), limits_(limits), fd_(fd) {}

LocalProxy::~LocalProxy() {
    source_.reset();
    clients_.clear();
    if (fd_ >= 0)
        ::close(fd_);
}

bool LocalProxy::startListening() {
    if (fd_ < 0) {
        log_.error("LocalProxy: Error creating socket");
        return false;
    }
    // Accepting never blocks the loop; every pending connection is taken in one turn.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    source_ = loop_.addFd(
        fd_, plat::kReadable, [this](std::uint32_t) { onListenReadable(); },
        plat::kCommonRunLoopModes);
    log_.debug("Waiting for connections.");
    return true;
}

void LocalProxy::onListenReadable() {
    for (;;) {
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;  // EAGAIN, or out of descriptors: the loop calls again while one is pending
        }
        acceptConnection(client);
    }
}

void LocalProxy::acceptConnection(int fd) {
    log_.debug("Accepting connection");
    auto client = std::make_unique<ProxyClient>(fd, *this, loop_, log_, limits_);
    ProxyClient* key = client.get();
    clients_.emplace(key, std::move(client));
    notifyIdleState();
}

void LocalProxy::proxyClientIsFinished(ProxyClient& client) {
    auto it = clients_.find(&client);
    if (it == clients_.end())
        return;
    // The client is inside its own callback: free it once that has returned.
    std::shared_ptr<ProxyClient> finished(std::move(it->second));
    clients_.erase(it);
    loop_.post([finished] {});
    notifyIdleState();
}

void LocalProxy::notifyIdleState() {
    if (delegate_)
        delegate_->localProxy(*this, clients_.empty());
}

}  // namespace velt
