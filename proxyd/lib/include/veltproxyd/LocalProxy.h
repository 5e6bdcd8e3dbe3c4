#pragma once
// The blocking HTTP proxy's listener: accepts connections on the listening socket it was given
// (inherited from the service manager) and keeps one ProxyClient per open connection.
//
// It holds at most options.maxConnections at once. At that limit, or when the process is out of
// descriptors, it stops accepting (logged once) until a connection finishes (or, out of
// descriptors, a moment later), so a flood of idle connections never makes it spin; while
// connections are open it checks their deadlines (ProxyClient::checkDeadlines) a few times per
// shortest deadline.
//
// Lives on the run loop it was made on (the daemon's main loop); not thread-safe. Reports the
// idle state (no open connection) to its delegate after every accept and every finished client.

#include <map>
#include <memory>
#include <optional>
#include <string>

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
    void checkDeadlines();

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
    std::map<ProxyClient*, std::unique_ptr<ProxyClient>> clients_;
};

}  // namespace velt
