#pragma once
// A recording veltd served on a real remote-object link (a Unix socket in a temporary folder, its
// own thread and run loop), for the tests of the application's link and parameter push.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plat/rpc.h"
#include "plat/run_loop.h"
#include "velt/hex.h"
#include "veltd/VeltDaemonProtocol.h"

namespace veltd_manager_test {

inline std::string text(const std::optional<std::string>& value) {
    return value.value_or("(nil)");
}

// The archive's strings joined by "|", or "(bad archive)".
inline std::string strings(const std::optional<plat::Value::Data>& archive) {
    if (!archive) {
        return "(nil)";
    }
    const auto decoded = velt::protocol::unarchiveStrings(*archive);
    if (!decoded) {
        return "(bad archive)";
    }
    std::string out;
    for (std::size_t i = 0; i < decoded->size(); ++i) {
        out += (i ? "|" : "") + (*decoded)[i];
    }
    return out;
}

// Records every call as one line of text, in arrival order (on the server's thread).
class RecordingDaemon final : public velt::VeltDaemon {
  public:
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    std::size_t count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& call : calls()) {
            n += call.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    // What lockInterface reads from the application's defaults, while the application waits.
    void setKeyReadOnLock(std::string key) { keyReadOnLock_ = std::move(key); }

    void setLoggingUid(std::uint32_t uid) override { add("setLoggingUid " + std::to_string(uid)); }
    void setAgentBundlePath(const std::optional<std::string>& path) override {
        add("setAgentBundlePath " + text(path));
    }
    void setAgentDefaults(std::shared_ptr<velt::AgentDefaults> defaults) override {
        {
            std::lock_guard lock(mutex_);
            defaults_ = defaults;
        }
        add(std::string("setAgentDefaults ") + (defaults ? "object" : "(nil)"));
    }
    void setOpenvpnManagementSocket(const std::optional<std::string>& path) override {
        add("setOpenvpnManagementSocket " + text(path));
    }
    std::optional<plat::Error> lockInterface(const std::optional<std::string>& name) override {
        std::shared_ptr<velt::AgentDefaults> defaults;
        {
            std::lock_guard lock(mutex_);
            defaults = defaults_;
        }
        const bool value = defaults && defaults->boolForKey(keyReadOnLock_);
        add("lockInterface " + text(name) + " read " + keyReadOnLock_ + "=" +
            (value ? "YES" : "NO"));
        return std::nullopt;
    }
    std::optional<plat::Error> allowTrafficTo(const std::vector<std::string>&) override {
        return std::nullopt;
    }
    std::optional<plat::Error> stopAllowingTrafficTo(const std::vector<std::string>&) override {
        return std::nullopt;
    }
    void setRoutingExceptions(const std::vector<std::string>& exceptions) override {
        add("setRoutingExceptions " + std::to_string(exceptions.size()));
    }
    void setTargetFQDN(const std::optional<std::string>& fqdn, std::int32_t port,
                       const std::optional<std::string>& protocol,
                       const std::optional<std::string>& cipher,
                       const std::optional<std::string>& digest) override {
        add("setTargetFQDN " + text(fqdn) + " " + std::to_string(port) + " " + text(protocol) +
            " " + text(cipher) + " " + text(digest));
    }
    void setVPNPluginPath(const std::optional<std::string>& plugin,
                          const std::optional<std::string>& management) override {
        add("setVPNPluginPath " + text(plugin) + " " + text(management));
    }
    void setLogLevel(std::int32_t level) override { add("setLogLevel " + std::to_string(level)); }
    void setAnchors(const std::optional<plat::Value::Data>& a) override {
        archive("setAnchors", a);
    }
    void setCertificates(const std::optional<plat::Value::Data>& a) override {
        archive("setCertificates", a);
    }
    void setCertPrivateKey(const std::optional<plat::Value::Data>& a) override {
        archive("setCertPrivateKey", a);
    }
    void setExtras(const std::optional<plat::Value::Data>& a) override { archive("setExtras", a); }
    // The strings of the last archive sent with `method`.
    std::vector<std::string> archived(const std::string& method) const {
        std::lock_guard lock(mutex_);
        const auto found = archives_.find(method);
        return found == archives_.end() ? std::vector<std::string>{} : found->second;
    }
    void setCRLPath(const std::optional<std::string>& path) override {
        add("setCRLPath " + text(path));
    }
    void startOpenVPN(std::shared_ptr<velt::VeltAgent> agent) override {
        add("startOpenVPN");
        if (agent) {
            agent->startVpnFailedWithError(plat::Error("test", 7));
            agent->invalidAnchorProvided(plat::Error("kVeltValidationErrorDomain", 11));
        }
    }
    void resetConfigParameters() override { add("resetConfigParameters"); }
    void setAnchorVerification(const std::optional<plat::Value::Data>& anchor,
                               const std::optional<std::string>& networkID) override {
        add("setAnchorVerification " + (anchor ? velt::hexString(*anchor) : "(nil)") + " " +
            text(networkID));
    }
    plat::Result<plat::Value> systemDiagnostics() override { return plat::Value("report"); }
    void resetVPNLogs() override { add("resetVPNLogs"); }
    void terminate() override { add("terminate"); }

  private:
    void archive(const std::string& method, const std::optional<plat::Value::Data>& a) {
        const auto decoded = a ? velt::protocol::unarchiveStrings(*a) : std::nullopt;
        {
            std::lock_guard lock(mutex_);
            archives_[method] = decoded.value_or(std::vector<std::string>{});
        }
        add(method + " " + strings(a));
    }
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::shared_ptr<velt::AgentDefaults> defaults_;
    std::string keyReadOnLock_ = "UseHTTPProxy";
    std::map<std::string, std::vector<std::string>> archives_;
};

inline int listenOn(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 16) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// Serves `daemon` on `path` from a thread of its own until stop() or destruction; stop() closes
// the socket and every connection (as veltd's exit does).
class DaemonServer {
  public:
    DaemonServer(std::string path, std::shared_ptr<RecordingDaemon> daemon)
        : path_(std::move(path)), daemon_(std::move(daemon)) {
        std::promise<plat::RunLoop*> started;
        auto loop = started.get_future();
        thread_ = std::thread([this, &started] {
            auto& own = plat::RunLoop::current();
            const int fd = listenOn(path_);
            if (fd >= 0) {
                std::weak_ptr<velt::VeltDaemon> weak = daemon_;
                listener_ = std::make_unique<plat::rpc::Listener>(
                    fd, [weak] { return velt::protocol::makeVeltDaemonObject(weak); }, nullptr,
                    &own);
                listener_->onConnection([this](std::shared_ptr<plat::rpc::Connection> c) {
                    connections_.push_back(std::move(c));
                });
            }
            auto keepAlive = own.addSignal([] {});
            started.set_value(&own);
            own.run();
            for (auto& c : connections_) {
                c->invalidate();
            }
            connections_.clear();
            listener_.reset();
            keepAlive.reset();
        });
        loop_ = loop.get();
    }
    ~DaemonServer() { stop(); }
    DaemonServer(const DaemonServer&) = delete;
    DaemonServer& operator=(const DaemonServer&) = delete;

    void stop() {
        if (thread_.joinable()) {
            plat::RunLoop* loop = loop_;
            loop->post([loop] { loop->stop(); });
            thread_.join();
            ::unlink(path_.c_str());
        }
    }

  private:
    std::string path_;
    std::shared_ptr<RecordingDaemon> daemon_;
    std::thread thread_;
    plat::RunLoop* loop_ = nullptr;
    std::unique_ptr<plat::rpc::Listener> listener_;
    std::vector<std::shared_ptr<plat::rpc::Connection>> connections_;
};

}  // namespace veltd_manager_test
