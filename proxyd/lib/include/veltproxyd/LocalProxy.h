#pragma once
// The blocking HTTP proxy's listener: accepts connections on the listening socket it was given
// (inherited from the service manager) and keeps one ProxyClient per open connection.
//
// It holds at most options.maxConnections at once. At that limit it closes the connection that
// has waited longest for its request (never one that is forwarding) to take the next one, so idle
// or trickling connections cannot keep a new client waiting. When every connection is forwarding,
// or the process is out of descriptors, it stops accepting (logged once) until a connection
// finishes (or, out of descriptors, a moment later), so it never spins. While connections are
// open it checks their deadlines (ProxyClient::checkDeadlines) a few times per shortest deadline.
//
// Lives on the run loop it was made on (the daemon's main loop); not thread-safe. Reports the
// idle state (no open connection) to its delegate after every accept and every finished client.

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "plat/run_loop.h"
#include "plat/unique_fd.h"
#include "veltproxyd/ProxyClient.h"

namespace velt {

class Logger;
class LocalProxy;

class LocalProxyDelegate {
  public:
    virtual ~LocalProxyDelegate() = default;
    virtual void localProxy(LocalProxy& proxy, bool isIdle) = 0;
};

class LocalProxy : public ProxyClientDelegate {
  public:
    // Takes ownership of the listening descriptor (-1: none). The delegate is not owned and may be
    // null.
    LocalProxy(int fd, LocalProxyDelegate* delegate, plat::RunLoop& loop, Logger& log,
               ProxyOptions options = {});
    ~LocalProxy() override;
    LocalProxy(const LocalProxy&) = delete;
    LocalProxy& operator=(const LocalProxy&) = delete;

    // Schedules the socket on the loop in the common modes. False (logged) without a socket.
    bool startListening();
    void acceptConnection(int fd);
    void notifyIdleState();

    const std::optional<std::string>& errorPageData() const override { return errorPageData_; }
    void setErrorPageData(std::optional<std::string> page) { errorPageData_ = std::move(page); }
    void proxyClientIsFinished(ProxyClient& client) override;

    std::size_t clientCount() const { return clients_.size(); }
    bool isAccepting() const { return source_ != nullptr; }

  private:
    void listen();
    void onListenReadable();
    void pauseAccepting(const std::string& why, bool retrySoon);
    // Closes the connection that has waited longest for its request; false when none waits.
    bool evictOldestWaiting();
    void checkDeadlines();

    // An open connection, and its place in `waiting_` while it may still be waiting.
    struct Held {
        std::unique_ptr<ProxyClient> client;
        std::optional<std::list<ProxyClient*>::iterator> waiting;
    };

    LocalProxyDelegate* delegate_;
    plat::RunLoop& loop_;
    Logger& log_;
    ProxyOptions options_;
    plat::UniqueFd fd_;
    std::unique_ptr<plat::FdSource> source_;
    bool paused_ = false;
    bool pauseLogged_ = false;
    std::unique_ptr<plat::Timer> retry_;
    std::unique_ptr<plat::Timer> deadlines_;
    std::optional<std::string> errorPageData_;
    std::unordered_map<ProxyClient*, Held> clients_;
    // Connections in the order they were accepted, which is the order of their request deadlines.
    // One that has started forwarding leaves it when it reaches the front.
    std::list<ProxyClient*> waiting_;
};

}  // namespace velt
