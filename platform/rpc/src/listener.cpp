#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "connection_impl.h"

namespace plat::rpc {

namespace {
// Connections taken per wake-up, so a flood of connects cannot hold the loop.
constexpr int kAcceptsPerWake = 32;
// SO_PEERPIDFD (Linux 6.5), which the C library's headers may not know yet.
constexpr int kPeerPidfdOption = 77;
}  // namespace

class Listener::Impl : public std::enable_shared_from_this<Listener::Impl> {
  public:
    Impl(int fd, std::function<std::shared_ptr<Object>()> rootFactory, Gate gate, RunLoop* loop)
        : fd_(fd), rootFactory_(std::move(rootFactory)), gate_(std::move(gate)), loop_(loop) {}
    ~Impl() { source_.reset(); }

    void start() {
        std::weak_ptr<Impl> weak = weak_from_this();
        source_ = loop_->addFd(
            fd_.get(), kReadable,
            [weak](std::uint32_t) {
                if (auto self = weak.lock()) {
                    self->acceptReady();
                }
            },
            kCommonRunLoopModes);
    }

    void acceptReady() {
        for (int i = 0; i < kAcceptsPerWake; ++i) {
            int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
        const PeerCredentials peer = connection->peerCredentials();
        std::size_t& count = perUid_[peer.uid];
        if (count >= kMaxConnectionsPerUid) {
            if (limitLogged_.insert(peer.uid).second) {
                log(LogType::Error, "refusing connections of uid " + std::to_string(peer.uid) +
                                        ": it holds " + std::to_string(count) +
                                        ", the most one uid may hold at once");
            }
            // Closed on return, without a died event: it was never announced.
            return;
        }
        ++count;
        if (!gate_) {
            serve(connection);
            return;
        }
        const std::uint64_t id = nextPendingId_++;
        pending_.emplace(id, connection);
        const UniqueFd pidfd(peerProcess(fd, peer.pid));
        std::weak_ptr<Impl> weak = weak_from_this();
        gate_(peer, pidfd.get(), Verdict([weak, id](bool admitted, CallCheck check) {
                  if (auto self = weak.lock()) {
                      self->decide(id, admitted, std::move(check));
                  }
              }));
    }

    // A pidfd of the socket's peer: the process that connected (SO_PEERPIDFD), or on older
    // kernels the process that has the peer's pid now; -1 when neither is available.
    static int peerProcess(int fd, pid_t pid) {
        int pidfd = -1;
        socklen_t length = sizeof pidfd;
        if (::getsockopt(fd, SOL_SOCKET, kPeerPidfdOption, &pidfd, &length) != 0 || pidfd < 0) {
            pidfd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
        }
        if (pidfd >= 0) {
            ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        }
        return pidfd;
    }

    void decide(std::uint64_t id, bool admitted, CallCheck check) {
        auto it = pending_.find(id);
        if (it == pending_.end()) {
            return;  // a second verdict
        }
        auto connection = std::move(it->second);
        pending_.erase(it);
        if (!admitted) {
            release(connection->peerCredentials().uid);
            return;  // closed when the last reference goes, without a died event
        }
        connection->setCallCheck(std::move(check));
        serve(connection);
    }

    void serve(const std::shared_ptr<Connection>& connection) {
        connection->setLogSubsystem(subsystem_);
        connection->setRootObject(rootFactory_ ? rootFactory_() : nullptr);
        connections_.insert(connection);
        std::weak_ptr<Impl> weakSelf = weak_from_this();
        std::weak_ptr<Connection> weakConnection = connection;
        const uid_t uid = connection->peerCredentials().uid;
        connection->onDied([weakSelf, weakConnection, uid] {
            auto self = weakSelf.lock();
            if (!self) {
                return;
            }
            self->release(uid);
            if (auto c = weakConnection.lock()) {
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

    void release(uid_t uid) {
        auto it = perUid_.find(uid);
        if (it == perUid_.end()) {
            return;
        }
        if (--it->second == 0) {
            perUid_.erase(it);
        }
        limitLogged_.erase(uid);
    }

    void log(LogType type, const std::string& message) const {
        SystemLog::Handle(subsystem_, "rpc").log(type, message);
    }

    const UniqueFd fd_;
    std::function<std::shared_ptr<Object>()> rootFactory_;
    Gate gate_;
    RunLoop* loop_;
    std::unique_ptr<FdSource> source_;
    std::vector<std::function<void(std::shared_ptr<Connection>)>> handlers_;
    std::set<std::shared_ptr<Connection>> connections_;
    // Connections waiting for the gate's verdict, by a number of their own.
    std::map<std::uint64_t, std::shared_ptr<Connection>> pending_;
    std::uint64_t nextPendingId_ = 1;
    // Connections held per peer uid (waiting or served), and the uids whose refusal at the limit
    // has been logged since they last dropped below it.
    std::map<uid_t, std::size_t> perUid_;
    std::set<uid_t> limitLogged_;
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
