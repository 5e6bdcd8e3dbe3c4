#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <set>

#include "connection_impl.h"

namespace plat::rpc {

namespace {
// Connections taken per wake-up, so a flood of connects cannot hold the loop.
constexpr int kAcceptsPerWake = 32;
}  // namespace

class Listener::Impl : public std::enable_shared_from_this<Listener::Impl> {
  public:
    Impl(int fd, std::function<std::shared_ptr<Object>()> rootFactory, Gate gate, RunLoop* loop)
        : fd_(fd), rootFactory_(std::move(rootFactory)), gate_(std::move(gate)), loop_(loop) {}
    ~Impl() {
        source_.reset();
        ::close(fd_);
    }

    void start() {
        std::weak_ptr<Impl> weak = weak_from_this();
        source_ = loop_->addFd(
            fd_, kReadable,
            [weak](std::uint32_t) {
                if (auto self = weak.lock()) {
                    self->acceptReady();
                }
            },
            kCommonRunLoopModes);
    }

    void acceptReady() {
        for (int i = 0; i < kAcceptsPerWake; ++i) {
            int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                int err = errno;
                if (err == EINTR || err == ECONNABORTED) {
                    continue;
                }
                if (err != EAGAIN && err != EWOULDBLOCK) {
                    log(LogType::Error, "accept failed: " + std::string(std::strerror(err)));
                }
                return;
            }
            admit(fd);
        }
    }

    void admit(int fd) {
        auto connection = Connection::adopt(fd);
        PeerCredentials peer = connection->peerCredentials();
        if (gate_ && !gate_(peer)) {
            log(LogType::Error, "refused connection from pid " + std::to_string(peer.pid) +
                                    " uid " + std::to_string(peer.uid));
            // Closed on return, without a died event: it was never announced.
            return;
        }
        connection->setLogSubsystem(subsystem_);
        connection->setRootObject(rootFactory_ ? rootFactory_() : nullptr);
        connections_.insert(connection);
        std::weak_ptr<Impl> weakSelf = weak_from_this();
        std::weak_ptr<Connection> weakConnection = connection;
        connection->onDied([weakSelf, weakConnection] {
            auto self = weakSelf.lock();
            auto c = weakConnection.lock();
            if (self && c) {
                self->connections_.erase(c);
            }
        });
        connection->schedule(loop_);
        // A copy: a handler may add or remove handlers.
        auto handlers = handlers_;
        for (const auto& handler : handlers) {
            handler(connection);
        }
    }

    void log(LogType type, const std::string& message) const {
        SystemLog::Handle(subsystem_, "rpc").log(type, message);
    }

    const int fd_;
    std::function<std::shared_ptr<Object>()> rootFactory_;
    Gate gate_;
    RunLoop* loop_;
    std::unique_ptr<FdSource> source_;
    std::vector<std::function<void(std::shared_ptr<Connection>)>> handlers_;
    std::set<std::shared_ptr<Connection>> connections_;
    std::string subsystem_ = "plat.rpc";
};

Listener::Listener(int fd, std::function<std::shared_ptr<Object>()> rootFactory, Gate gate,
                   RunLoop* loop) {
    if (loop == nullptr) {
        loop = &RunLoop::current();
    }
    assert(loop->isCurrent() && "rpc: a listener is made on its loop's thread");
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    impl_ = std::make_shared<Impl>(fd, std::move(rootFactory), std::move(gate), loop);
    impl_->start();
}

Listener::~Listener() = default;

void Listener::onConnection(std::function<void(std::shared_ptr<Connection>)> handler) {
    impl_->handlers_.push_back(std::move(handler));
}

void Listener::setLogSubsystem(const std::string& subsystem) {
    impl_->subsystem_ = subsystem;
}

}  // namespace plat::rpc
